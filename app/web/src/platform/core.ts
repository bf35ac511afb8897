// The page side of the IPC bridge. Every native call of the front end goes through `invoke`;
// tests replace this module (or `window.__LUMORA_IPC__`) and nothing deeper.

/** An argument object, or the raw bytes of a raw-body call. */
export type InvokeArgs = Record<string, unknown> | Uint8Array | ArrayBuffer | number[]

export interface InvokeOptions {
  /** Extra request metadata; raw-body calls carry their path and options here. */
  headers?: Record<string, string>
}

/**
 * What the bridge's init script installs in the top frame of the application's own pages.
 * Messages to a callback id arrive in the order the native side sent them.
 */
export interface NativeBridge {
  invoke(cmd: string, args?: InvokeArgs, options?: InvokeOptions): Promise<unknown>
  transformCallback(callback: (message: unknown) => void, once?: boolean): number
  unregisterCallback(id: number): void
  convertFileSrc(path: string, protocol: string): string
}

declare global {
  interface Window {
    __LUMORA_IPC__?: NativeBridge
  }
}

function bridge(): NativeBridge {
  const native = window.__LUMORA_IPC__
  if (!native) throw new Error('native bridge unavailable')
  return native
}

export function invoke<T>(cmd: string, args?: InvokeArgs, options?: InvokeOptions): Promise<T> {
  try {
    return bridge().invoke(cmd, args, options) as Promise<T>
  } catch (e) {
    return Promise.reject(e)
  }
}

export function transformCallback<T>(callback: (message: T) => void, once = false): number {
  return bridge().transformCallback(callback as (message: unknown) => void, once)
}

/** An ordered stream of messages from the native side, passed to a command as an argument. */
export class Channel<T = unknown> {
  readonly id: number
  onmessage: (message: T) => void

  constructor(onmessage?: (message: T) => void) {
    this.onmessage = onmessage ?? (() => {})
    this.id = transformCallback<T>((message) => this.onmessage(message))
  }

  /** Serialised into an argument object as a reference the native side can post to. */
  toJSON(): string {
    return `__CHANNEL__:${this.id}`
  }
}

/** The URL under which the page may load a local file (within the local-asset scope). */
export function convertFileSrc(filePath: string, protocol = 'asset'): string {
  return bridge().convertFileSrc(filePath, protocol)
}
