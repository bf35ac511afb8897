// The HTTP client plug-in: requests run natively, within the URL scope the permission table grants.
import { invoke } from './core'

export type HeaderPairs = [string, string][]

export interface HttpRequestInit {
  method?: string
  headers?: HeaderPairs
  /** The request body as text (sent as UTF-8). */
  body?: string
  /** Milliseconds for connecting; without it the plug-in's own setting applies. */
  connectTimeout?: number
}

export interface HttpResponse {
  status: number
  statusText: string
  /** The final URL, after redirects. */
  url: string
  headers: HeaderPairs
  /** Reads the body once, decoded as UTF-8. */
  text(): Promise<string>
}

interface ResponseHead {
  status: number
  statusText: string
  url: string
  headers: HeaderPairs
  rid: number
  responseRid: number
}

function decode(body: unknown): string {
  if (typeof body === 'string') return body
  if (body instanceof ArrayBuffer) return new TextDecoder().decode(body)
  if (ArrayBuffer.isView(body)) return new TextDecoder().decode(body)
  if (Array.isArray(body)) return new TextDecoder().decode(Uint8Array.from(body as number[]))
  throw new Error('unexpected response body')
}

export async function fetch(url: string, init: HttpRequestInit = {}): Promise<HttpResponse> {
  const rid = await invoke<number>('plugin:http|fetch', {
    clientConfig: {
      method: init.method ?? 'GET',
      url,
      headers: init.headers ?? [],
      data: init.body ?? null,
      ...(init.connectTimeout === undefined ? {} : { connectTimeout: init.connectTimeout }),
    },
  })
  const head = await invoke<ResponseHead>('plugin:http|fetch_send', { rid })
  let read = false
  return {
    status: head.status,
    statusText: head.statusText,
    url: head.url,
    headers: head.headers,
    async text() {
      if (read) throw new TypeError('body already read')
      read = true
      return decode(await invoke<unknown>('plugin:http|fetch_read_body', { rid: head.responseRid }))
    },
  }
}
