// The application's own facts, as the native side reports them.
import { invoke } from './core'

export function getVersion(): Promise<string> {
  return invoke<string>('plugin:app|version')
}

export function getName(): Promise<string> {
  return invoke<string>('plugin:app|name')
}

export function getIdentifier(): Promise<string> {
  return invoke<string>('plugin:app|identifier')
}
