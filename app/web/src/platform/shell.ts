// Stand-in: the real child-process plug-in module replaces this one.
import { invoke } from './core'

/** Shows a URL in the system's default browser. */
export async function open(path: string): Promise<void> {
  await invoke('plugin:shell|open', { path })
}
