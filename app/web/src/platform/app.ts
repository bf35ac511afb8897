// Stand-in: the real app-info module replaces this one.
import { invoke } from './core'

export function getVersion(): Promise<string> {
  return invoke<string>('plugin:app|version')
}
