// The deep-link plug-in: the URLs this process was started with, and the ones that arrive later.
import { invoke } from './core'
import { listen, type UnlistenFn } from './event'

export const NEW_URL_EVENT = 'deep-link://new-url'

/** The URLs that started the application, or null when it was not started through one. */
export function getCurrent(): Promise<string[] | null> {
  return invoke<string[] | null>('plugin:deep-link|get_current')
}

export function onOpenUrl(handler: (urls: string[]) => void): Promise<UnlistenFn> {
  return listen<string[]>(NEW_URL_EVENT, (event) => handler(event.payload))
}
