// The file-system plug-in's page interface. Paths are absolute, or relative to `baseDir`.
import { invoke } from './core'

/** Base-directory numbers the native side understands (only those the front end uses). */
export enum BaseDirectory {
  Document = 6,
  Download = 7,
  Temp = 12,
  AppData = 14,
}

export interface FsOptions {
  baseDir?: BaseDirectory
}

export interface MkdirOptions extends FsOptions {
  recursive?: boolean
}

export interface WriteFileOptions extends FsOptions {
  append?: boolean
  create?: boolean
  createNew?: boolean
}

export function exists(path: string, options?: FsOptions): Promise<boolean> {
  return invoke<boolean>('plugin:fs|exists', { path, options })
}

export function mkdir(path: string, options?: MkdirOptions): Promise<void> {
  return invoke<void>('plugin:fs|mkdir', { path, options })
}

/** What `stat` answers (the fields the front end reads). */
export interface FileInfo {
  isFile: boolean
  isDirectory: boolean
  size: number
  /** Milliseconds since the epoch. */
  mtime: number | null
  dev: number
  ino: number
}

export function stat(path: string, options?: FsOptions): Promise<FileInfo> {
  return invoke<FileInfo>('plugin:fs|stat', { path, options })
}

/** The file's bytes as read_text_file answers them, not yet decoded. */
export async function readTextFileBytes(path: string, options?: FsOptions): Promise<Uint8Array> {
  const bytes = await invoke<ArrayBuffer | Uint8Array>('plugin:fs|read_text_file', { path, options })
  return bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes)
}

/** The file's bytes, decoded as UTF-8. */
export async function readTextFile(path: string, options?: FsOptions): Promise<string> {
  return new TextDecoder().decode(await readTextFileBytes(path, options))
}

// Raw-body calls: the bytes are the body, the path and options travel as headers.
function writeBytes(cmd: string, path: string, data: Uint8Array, options?: WriteFileOptions): Promise<void> {
  return invoke<void>(cmd, data, {
    headers: { path: encodeURIComponent(path), options: JSON.stringify(options ?? null) },
  })
}

/** Creates the file or replaces its contents; `text` may come already encoded as UTF-8. */
export function writeTextFile(path: string, text: string | Uint8Array, options?: WriteFileOptions): Promise<void> {
  const bytes = typeof text === 'string' ? new TextEncoder().encode(text) : text
  return writeBytes('plugin:fs|write_text_file', path, bytes, options)
}

export function writeFile(path: string, data: Uint8Array, options?: WriteFileOptions): Promise<void> {
  return writeBytes('plugin:fs|write_file', path, data, options)
}
