// Test stand-in for the one native seam, `window.__LUMORA_IPC__`: the HTTP plug-in answering from
// a fake service, the secret-store commands over an in-memory keyring, deep links and events.
import { vi } from 'vitest'
import type { NativeBridge } from '../platform/core'

export interface FakeRequest {
  method: string
  url: string
  headers: [string, string][]
  body: string | null
}

export interface FakeReply {
  status: number
  body: string
}

export type FakeService = (request: FakeRequest) => FakeReply | Promise<FakeReply>

export interface FakeBridge {
  requests: FakeRequest[]
  service: FakeService
  /** The keyring's one token; `secretStoreUp = false` makes every secret command fail. */
  keyring: { token: string | null }
  secretStoreUp: boolean
  /** How many of the next secret commands fail, as a store that is briefly unreachable does. */
  secretFailures: number
  /** The secret commands received, in order. */
  secretCalls: string[]
  currentUrls: string[] | null | Error
  listenFails: boolean
  /** Delivers "deep-link://new-url" to the listeners. */
  emitNewUrl(urls: string[]): void
  unlistened: number
  invoke: ReturnType<typeof vi.fn>
}

export function installFakeBridge(): FakeBridge {
  const callbacks = new Map<number, (message: unknown) => void>()
  const listeners = new Map<number, number>() // event id -> callback id
  const prepared = new Map<number, FakeRequest>()
  const bodies = new Map<number, Uint8Array>()
  let nextId = 1

  const fake: FakeBridge = {
    requests: [],
    service: () => ({ status: 404, body: '' }),
    keyring: { token: null },
    secretStoreUp: true,
    secretFailures: 0,
    secretCalls: [],
    currentUrls: null,
    listenFails: false,
    unlistened: 0,
    emitNewUrl(urls) {
      for (const [eventId, callbackId] of listeners)
        callbacks.get(callbackId)?.({ event: 'deep-link://new-url', id: eventId, payload: urls })
    },
    invoke: vi.fn(),
  }

  const secret = (cmd: string) => {
    fake.secretCalls.push(cmd)
    const failing = !fake.secretStoreUp || fake.secretFailures > 0
    if (fake.secretFailures > 0) fake.secretFailures -= 1
    if (failing) throw 'secret store unavailable: Cannot autolaunch D-Bus without X11 $DISPLAY'
  }

  fake.invoke.mockImplementation(async (cmd: string, args: Record<string, any> = {}) => {
    switch (cmd) {
      case 'plugin:http|fetch': {
        const c = args.clientConfig
        const rid = nextId++
        prepared.set(rid, { method: c.method, url: c.url, headers: c.headers, body: c.data })
        return rid
      }
      case 'plugin:http|fetch_send': {
        const request = prepared.get(args.rid)!
        prepared.delete(args.rid)
        fake.requests.push(request)
        const reply = await fake.service(request)
        bodies.set(args.rid, new TextEncoder().encode(reply.body))
        return { status: reply.status, statusText: '', url: request.url, headers: [], rid: args.rid, responseRid: args.rid }
      }
      case 'plugin:http|fetch_read_body': {
        const body = bodies.get(args.rid)
        bodies.delete(args.rid)
        if (!body) throw `invalid response id: ${args.rid}`
        return body.buffer
      }
      case 'secret_token_get':
        secret(cmd)
        return fake.keyring.token
      case 'secret_token_set':
        secret(cmd)
        fake.keyring.token = args.token
        return null
      case 'secret_token_delete':
        secret(cmd)
        fake.keyring.token = null
        return null
      case 'plugin:deep-link|get_current':
        if (fake.currentUrls instanceof Error) throw fake.currentUrls
        return fake.currentUrls
      case 'plugin:event|listen': {
        if (fake.listenFails) throw 'event.listen not allowed'
        const eventId = nextId++
        listeners.set(eventId, args.handler)
        return eventId
      }
      case 'plugin:event|unlisten':
        listeners.delete(args.eventId)
        fake.unlistened += 1
        return null
      default:
        throw `unknown command ${cmd}`
    }
  })

  const bridge: NativeBridge = {
    invoke: fake.invoke as unknown as NativeBridge['invoke'],
    transformCallback(callback) {
      const id = nextId++
      callbacks.set(id, callback)
      return id
    },
    unregisterCallback(id) {
      callbacks.delete(id)
    },
    convertFileSrc: (path) => path,
  }
  window.__LUMORA_IPC__ = bridge
  return fake
}

/** A bridge whose every call answers `answer`; channels the page makes are kept in `callbacks`. */
export function installAnsweringBridge(answer: unknown) {
  const callbacks = new Map<number, (message: unknown) => void>()
  const invoke = vi.fn<NativeBridge['invoke']>(async () => answer)
  const transformCallback = vi.fn((callback: (message: unknown) => void) => {
    const id = callbacks.size + 1
    callbacks.set(id, callback)
    return id
  })
  window.__LUMORA_IPC__ = { invoke, transformCallback } as unknown as NativeBridge
  return { invoke, callbacks }
}

/** Silences the console and fails the test when any line shows one of `secrets`. */
export function watchConsole(secrets: () => string[]) {
  const spies = (['log', 'info', 'warn', 'error', 'debug'] as const).map((level) =>
    vi.spyOn(console, level).mockImplementation(() => {}),
  )
  const show = (value: unknown): string => {
    if (value instanceof Error) return `${value.message} ${value.stack ?? ''} ${JSON.stringify(value)}`
    try {
      return typeof value === 'string' ? value : JSON.stringify(value) ?? String(value)
    } catch {
      return String(value)
    }
  }
  return {
    lines: () => spies.flatMap((spy) => spy.mock.calls.map((args) => args.map(show).join(' '))),
    expectNoSecret() {
      const lines = spies.flatMap((spy) => spy.mock.calls.map((args) => args.map(show).join(' ')))
      for (const secret of secrets()) for (const line of lines) if (line.includes(secret)) throw new Error(`logged a token: ${line}`)
    },
  }
}

/** Lets pending promise callbacks run. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 10; i++) await new Promise((resolve) => setTimeout(resolve, 0))
}
