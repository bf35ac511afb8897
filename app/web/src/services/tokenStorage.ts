// Where the sign-in token rests between starts: the system's secret store, reached through the
// host's commands. This module keeps the current token in memory, so that reading it is
// synchronous; every change is written through, in order, and a failed write is retried, so that
// a sign-out never leaves the old token behind for the next start. Older installs kept the token
// in local storage under "omr_token" in the clear; it is moved to the secret store and the key
// removed once the secret store holds it. Without a reachable secret store the token lasts for
// this run only.
import { deleteSecretToken, readSecretToken, storeSecretToken } from '../platform/secret'

export const LEGACY_TOKEN_KEY = 'omr_token'

/** The waits between the attempts of one write to the secret store. */
const RETRY_DELAYS_MS = [100, 400]

let current: string | null = null
// Counts writes, so that a restore finishing late never undoes a newer sign-in or sign-out, and a
// write still retrying gives way to a newer one.
let generation = 0
let warnedUnavailable = false
let restoring: Promise<string | null> | null = null
let queue: Promise<void> = Promise.resolve()

function warnUnavailable(error: unknown): void {
  if (warnedUnavailable) return
  warnedUnavailable = true
  // The error comes from the host and names the bus, never the token.
  console.warn('[TokenStorage] no secret store, the sign-in lasts for this run only:', String(error))
}

function readLegacyToken(): string | null {
  try {
    return localStorage.getItem(LEGACY_TOKEN_KEY) || null
  } catch {
    return null
  }
}

function removeLegacyToken(): void {
  try {
    localStorage.removeItem(LEGACY_TOKEN_KEY)
  } catch {
    // Local storage that throws holds nothing to remove.
  }
}

const pause = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms))

/** Runs `write` until it succeeds or the retries are spent; gives the last error, or null. */
async function withRetries(write: () => Promise<void>, written: number): Promise<unknown> {
  let error: unknown = null
  for (let attempt = 0; attempt <= RETRY_DELAYS_MS.length; attempt++) {
    if (attempt > 0) await pause(RETRY_DELAYS_MS[attempt - 1]!)
    // A newer write replaces whatever this one would have left.
    if (generation !== written) return null
    try {
      await write()
      return null
    } catch (e) {
      error = e
    }
  }
  return error
}

/**
 * Writes `token` (null deletes) to the secret store. A sign-in or sign-out supersedes a legacy copy
 * at once, whatever the secret store does; the legacy token itself (`migrating`) leaves its key only
 * once the secret store holds it.
 */
function persist(token: string | null, written: number, migrating = false): Promise<void> {
  if (!migrating) removeLegacyToken()
  queue = queue.then(async () => {
    const error = await withRetries(() => (token ? storeSecretToken(token) : deleteSecretToken()), written)
    if (error === null) {
      if (migrating) removeLegacyToken()
      return
    }
    warnUnavailable(error)
    if (token) console.error('[TokenStorage] the sign-in token could not be stored:', String(error))
    else console.error('[TokenStorage] the stored sign-in token could not be deleted:', String(error))
  })
  return queue
}

/** The token held now (null until `restoreToken` has finished, unless one was written since). */
export function readToken(): string | null {
  return current
}

/** Stores a non-empty token; an empty or null one removes it. Resolves once the secret store has it. */
export function writeToken(token: string | null): Promise<void> {
  generation += 1
  current = token ? token : null
  return persist(current, generation)
}

/** Reads the stored token once per page, moving a legacy one into the secret store. Never rejects. */
export function restoreToken(): Promise<string | null> {
  restoring ??= (async () => {
    const started = generation
    let stored: string | null = null
    try {
      stored = (await readSecretToken()) || null
    } catch (e) {
      warnUnavailable(e)
    }
    const legacy = readLegacyToken()
    if (generation !== started) return current
    current = stored ?? legacy
    // A token in the secret store makes the legacy one stale; otherwise the key goes only once
    // the secret store holds its token.
    if (legacy && stored) removeLegacyToken()
    else if (legacy) await persist(legacy, started, true)
    return current
  })()
  return restoring
}
