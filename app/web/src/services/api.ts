// The client of the maker's web service: every reply is an envelope {code, message, data}.
import { SERVICE_ORIGIN } from '../config'
import { fetch } from '../platform/http'
import { readToken } from './tokenStorage'

export const API_BASE_URL = `${SERVICE_ORIGIN}/api`

export interface UserProfile {
  wechat_nickname?: string
  phone?: string
  [field: string]: unknown
}

export class ApiError extends Error {
  /** The envelope's code (absent when the envelope had none), or 500 for an unreadable body. */
  readonly code: unknown
  readonly httpStatus: number

  constructor(message: string, code: unknown, httpStatus: number) {
    super(message)
    this.name = 'ApiError'
    this.code = code
    this.httpStatus = httpStatus
  }
}

export interface ApiRequestOptions {
  method?: string
  /** JSON text. */
  body?: string
}

export async function apiRequest<T>(path: string, options: ApiRequestOptions = {}): Promise<T> {
  const headers: [string, string][] = []
  const token = readToken()
  if (token) headers.push(['Authorization', `Bearer ${token}`])
  if (options.body !== undefined) headers.push(['Content-Type', 'application/json'])
  const url = API_BASE_URL + path
  const method = options.method ?? 'GET'
  console.log('[API] Request:', method, url, 'token:', token ? 'present' : 'none')
  try {
    const response = await fetch(url, { method, headers, body: options.body })
    console.log('[API] Response:', url, 'status:', response.status)
    let envelope: unknown
    try {
      envelope = JSON.parse(await response.text())
    } catch {
      envelope = undefined
    }
    if (!envelope) throw new ApiError('网络错误', 500, response.status)
    const fields = typeof envelope === 'object' ? (envelope as Record<string, unknown>) : {}
    if (fields.code !== 0) {
      const message = typeof fields.message === 'string' && fields.message !== '' ? fields.message : '请求失败'
      throw new ApiError(message, fields.code, response.status)
    }
    return fields.data as T
  } catch (e) {
    console.error('[API] Error:', url, e)
    throw e
  }
}

export const api = {
  me: (): Promise<UserProfile> => apiRequest<UserProfile>('/me', { method: 'GET' }),
  logout: async (): Promise<void> => {
    await apiRequest<unknown>('/auth/logout', { method: 'POST' })
  },
}
