// Where the sign-in token rests between starts: the system's secret store, reached through the
// host's commands. This module keeps the current token in memory, so that reading it is
// synchronous; every change is written through, in order. Older installs kept the token in local
// storage under "omr_token" in the clear; it is moved to the secret store once and the key removed.
// Without a reachable secret store the token lasts for this run only.
import { deleteSecretToken, readSecretToken, storeSecretToken } from '../platform/secret'

export const LEGACY_TOKEN_KEY = 'omr_token'

let current: string | null = null
// Counts writes, so that a restore finishing late never undoes a newer sign-in or sign-out.
let generation = 0
let persistent = true
let restoring: Promise<string | null> | null = null
let queue: Promise<void> = Promise.resolve()

function markUnavailable(error: unknown): void {
  if (!persistent) return
  persistent = false
  // The error comes from the host and names the bus, never the token.
  console.warn('[TokenStorage] no secret store, the sign-in lasts for this run only:', String(error))
}

function persist(token: string | null): Promise<void> {
  queue = queue.then(async () => {
    if (!persistent) return
    try {
      if (token) await storeSecretToken(token)
      else await deleteSecretToken()
    } catch (e) {
      markUnavailable(e)
    }
  })
  return queue
}

function takeLegacyToken(): string | null {
  try {
    const legacy = localStorage.getItem(LEGACY_TOKEN_KEY)
    if (legacy !== null) localStorage.removeItem(LEGACY_TOKEN_KEY)
    return legacy || null
  } catch {
    return null
  }
}

/** The token held now (null until `restoreToken` has finished, unless one was written since). */
export function readToken(): string | null {
  return current
}

/** Stores a non-empty token; an empty or null one removes it. Resolves once the secret store has it. */
export function writeToken(token: string | null): Promise<void> {
  generation += 1
  current = token ? token : null
  return persist(current)
}

/** Reads the stored token once per page, moving a legacy one into the secret store. Never rejects. */
export function restoreToken(): Promise<string | null> {
  restoring ??= (async () => {
    const started = generation
    let stored: string | null = null
    try {
      stored = (await readSecretToken()) || null
    } catch (e) {
      markUnavailable(e)
    }
    const legacy = takeLegacyToken()
    if (generation !== started) return current
    current = stored ?? legacy
    if (!stored && legacy) await persist(legacy)
    return current
  })()
  return restoring
}
