// Stand-in: the real path service module replaces this file.
import { invoke } from './core'

export enum BaseDirectory {
  Temp = 12,
  AppData = 14,
}

export function appDataDir(): Promise<string> {
  return invoke<string>('plugin:path|resolve_directory', { directory: BaseDirectory.AppData })
}

export function tempDir(): Promise<string> {
  return invoke<string>('plugin:path|resolve_directory', { directory: BaseDirectory.Temp })
}

export function join(...paths: string[]): Promise<string> {
  return invoke<string>('plugin:path|join', { paths })
}
