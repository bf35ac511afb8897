// The path service: the application's folders by base directory, and joining paths.
import { invoke } from './core'

/** Base directories by the numbers the native side uses. */
export enum BaseDirectory {
  Audio = 1,
  Cache,
  Config,
  Data,
  LocalData,
  Document,
  Download,
  Picture,
  Public,
  Video,
  Resource,
  Temp,
  AppConfig,
  AppData,
  AppLocalData,
  AppCache,
  AppLog,
  Desktop,
  Executable,
  Font,
  Home,
  Runtime,
  Template,
}

export function resolveDirectory(directory: BaseDirectory): Promise<string> {
  return invoke<string>('plugin:path|resolve_directory', { directory })
}

export function appDataDir(): Promise<string> {
  return resolveDirectory(BaseDirectory.AppData)
}

export function tempDir(): Promise<string> {
  return resolveDirectory(BaseDirectory.Temp)
}

export function join(...paths: string[]): Promise<string> {
  return invoke<string>('plugin:path|join', { paths })
}
