// The updater plug-in's page interface: look for a signed update and install it.
import { Channel, invoke } from './core'

/** An update that "check" found; `rid` names it in the native side until it is installed. */
export interface Update {
  rid: number
  version: string
  currentVersion: string
  date?: string
  body?: string
  rawJson?: Record<string, unknown>
}

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' }

/** The update the configured endpoint offers, or null when there is none. */
export function check(): Promise<Update | null> {
  return invoke<Update | null>('plugin:updater|check')
}

/** Downloads, verifies and installs the update; resolves once it is installed. */
export async function downloadAndInstall(update: Update, onEvent?: (event: DownloadEvent) => void): Promise<void> {
  const channel = new Channel<DownloadEvent>(onEvent)
  await invoke('plugin:updater|download_and_install', { rid: update.rid, onEvent: channel })
}
