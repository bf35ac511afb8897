// The dialog plug-in's page interface: native open and save choosers and message boxes.
import { invoke } from './core'

export interface DialogFilter {
  name: string
  /** Without the dot: "png", "musicxml". */
  extensions: string[]
}

export interface OpenDialogOptions {
  multiple?: boolean
  directory?: boolean
  filters?: DialogFilter[]
  title?: string
  defaultPath?: string
}

export interface SaveDialogOptions {
  filters?: DialogFilter[]
  title?: string
  defaultPath?: string
}

export type MessageKind = 'info' | 'warning' | 'error'
export type MessageButtons =
  | 'Ok'
  | 'OkCancel'
  | 'YesNo'
  | 'YesNoCancel'
  | { ok: string; cancel?: string }
  | { yes: string; no: string; cancel?: string }

export interface MessageOptions {
  title?: string
  kind?: MessageKind
  buttons?: MessageButtons
}

type OpenResult<T extends OpenDialogOptions> = T['multiple'] extends true ? string[] | null : string | null

/** The chosen path (a list with `multiple`), or null when the user cancels. */
export function open<T extends OpenDialogOptions>(options?: T): Promise<OpenResult<T>> {
  return invoke<OpenResult<T>>('plugin:dialog|open', { options: options ?? {} })
}

/** The chosen path, or null when the user cancels. */
export function save(options?: SaveDialogOptions): Promise<string | null> {
  return invoke<string | null>('plugin:dialog|save', { options: options ?? {} })
}

/** The label of the button the user chose ("Ok", "Cancel", "Yes", "No" or a custom label). */
export function message(text: string, options?: MessageOptions): Promise<string> {
  return invoke<string>('plugin:dialog|message', { message: text, ...options })
}
