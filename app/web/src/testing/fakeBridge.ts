// Test stand-in for the one native seam, `window.__LUMORA_IPC__`: the HTTP plug-in answering from
// a fake service, the secret-store commands over an in-memory keyring, deep links and events, and
// the fs and path commands over an in-memory disk.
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

export const FAKE_APP_DATA = '/home/u/.local/share/com.lumora.omr'
export const FAKE_TEMP = '/tmp'

interface DiskFile {
  bytes: Uint8Array
  ino: number
  mtime: number
}

/** Files by absolute path; every write, the page's or a test's, makes a new file (a new inode). */
export interface FakeDisk {
  files: Map<string, DiskFile>
  dirs: Set<string>
  put(path: string, content: string | Uint8Array): void
  bytes(path: string): Uint8Array | undefined
  text(path: string): string | undefined
}

function makeDisk(): FakeDisk {
  let nextIno = 1
  const disk: FakeDisk = {
    files: new Map(),
    dirs: new Set(['/', FAKE_APP_DATA, FAKE_TEMP]),
    put(path, content) {
      const bytes = typeof content === 'string' ? new TextEncoder().encode(content) : content.slice()
      disk.files.set(path, { bytes, ino: nextIno++, mtime: Date.now() })
    },
    bytes: (path) => disk.files.get(path)?.bytes,
    text(path) {
      const bytes = disk.bytes(path)
      return bytes && new TextDecoder().decode(bytes)
    },
  }
  return disk
}

const parentOf = (path: string) => (path.lastIndexOf('/') <= 0 ? '/' : path.slice(0, path.lastIndexOf('/')))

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
  disk: FakeDisk
  /** The fs commands called so far, as "<command> <path>" ("plugin:fs|" left out), in order. */
  fsCalls(): string[]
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
    disk: makeDisk(),
    fsCalls: () =>
      fake.invoke.mock.calls
        .filter(([cmd]) => String(cmd).startsWith('plugin:fs|'))
        .map(([cmd, args, options]) => {
          const path = args instanceof Uint8Array ? decodeURIComponent(options.headers.path) : args.path
          return `${String(cmd).slice('plugin:fs|'.length)} ${path}`
        }),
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

  const missing = (path: string) => `failed to open ${path}: No such file or directory`

  fake.invoke.mockImplementation(async (cmd: string, args: Record<string, any> = {}, options?: { headers?: Record<string, string> }) => {
    const disk = fake.disk
    switch (cmd) {
      case 'plugin:path|resolve_directory':
        return args.directory === 12 ? FAKE_TEMP : FAKE_APP_DATA
      case 'plugin:path|join':
        return (args.paths as string[]).join('/').replace(/\/+/g, '/')
      case 'plugin:fs|exists':
        return disk.files.has(args.path) || disk.dirs.has(args.path)
      case 'plugin:fs|mkdir':
        for (let p = args.path as string; p !== '/'; p = parentOf(p)) disk.dirs.add(p)
        return null
      case 'plugin:fs|stat': {
        const file = disk.files.get(args.path)
        if (file) return { isFile: true, isDirectory: false, size: file.bytes.length, mtime: file.mtime, dev: 1, ino: file.ino }
        if (disk.dirs.has(args.path)) return { isFile: false, isDirectory: true, size: 0, mtime: 0, dev: 1, ino: 0 }
        throw `failed to stat ${args.path}: No such file or directory`
      }
      case 'plugin:fs|read_text_file': {
        const bytes = disk.bytes(args.path)
        if (!bytes) throw missing(args.path)
        return bytes.slice().buffer
      }
      case 'plugin:fs|write_text_file':
      case 'plugin:fs|write_file': {
        const path = decodeURIComponent(options!.headers!.path!)
        if (!disk.dirs.has(parentOf(path))) throw missing(path)
        disk.put(path, args as unknown as Uint8Array)
        return null
      }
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
