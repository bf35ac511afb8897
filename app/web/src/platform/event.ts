// Named events between the native side and the page.
import { invoke, transformCallback } from './core'

export type EventTarget =
  | { kind: 'Any' }
  | { kind: 'AnyLabel'; label: string }
  | { kind: 'Window'; label: string }
  | { kind: 'Webview'; label: string }

export interface Event<T> {
  event: string
  id: number
  payload: T
}

export type EventCallback<T> = (event: Event<T>) => void
export type UnlistenFn = () => void

/** The main window's focus changes, emitted by the native side. */
export const WINDOW_FOCUS = 'window://focus'
export const WINDOW_BLUR = 'window://blur'

export async function listen<T>(
  event: string,
  handler: EventCallback<T>,
  options: { target?: EventTarget } = {},
): Promise<UnlistenFn> {
  const target = options.target ?? { kind: 'Any' }
  const eventId = await invoke<number>('plugin:event|listen', {
    event,
    target,
    handler: transformCallback<Event<T>>(handler),
  })
  return () => {
    void invoke('plugin:event|unlisten', { event, eventId })
  }
}

export async function emit(event: string, payload?: unknown): Promise<void> {
  await invoke('plugin:event|emit', { event, payload })
}

export async function emitTo(target: EventTarget | string, event: string, payload?: unknown): Promise<void> {
  const resolved = typeof target === 'string' ? { kind: 'AnyLabel', label: target } : target
  await invoke('plugin:event|emit_to', { target: resolved, event, payload })
}
