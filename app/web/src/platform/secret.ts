// The host's secret-store commands: the sign-in token lives in the system's secret store,
// never in the web view's storage. Each call rejects when no secret store is reachable.
import { invoke } from './core'

export function readSecretToken(): Promise<string | null> {
  return invoke<string | null>('secret_token_get')
}

export async function storeSecretToken(token: string): Promise<void> {
  await invoke('secret_token_set', { token })
}

export async function deleteSecretToken(): Promise<void> {
  await invoke('secret_token_delete')
}
