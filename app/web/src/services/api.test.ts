import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { installFakeBridge, watchConsole, type FakeBridge } from '../testing/fakeBridge'

const TOKEN = 'tok-api-7f3a9c'
let bridge: FakeBridge
let consoleWatch: ReturnType<typeof watchConsole>

async function load() {
  vi.resetModules()
  const storage = await import('./tokenStorage')
  const api = await import('./api')
  return { ...api, storage }
}

beforeEach(() => {
  bridge = installFakeBridge()
  consoleWatch = watchConsole(() => [TOKEN])
})

afterEach(() => {
  consoleWatch.expectNoSecret()
  vi.restoreAllMocks()
})

describe('apiRequest', () => {
  it('sends the stored token, the JSON content type only with a body, and logs no token', async () => {
    const { apiRequest, API_BASE_URL, storage } = await load()
    await storage.writeToken(TOKEN)
    bridge.service = () => ({ status: 200, body: '{"code":0,"message":"ok","data":{"n":1}}' })
    await expect(apiRequest('/me')).resolves.toEqual({ n: 1 })
    await apiRequest('/things', { method: 'POST', body: '{"a":1}' })

    expect(API_BASE_URL).toBe('https://127.0.0.1:47631/api')
    expect(bridge.requests).toEqual([
      { method: 'GET', url: `${API_BASE_URL}/me`, headers: [['Authorization', `Bearer ${TOKEN}`]], body: null },
      {
        method: 'POST',
        url: `${API_BASE_URL}/things`,
        headers: [['Authorization', `Bearer ${TOKEN}`], ['Content-Type', 'application/json']],
        body: '{"a":1}',
      },
    ])
    expect(consoleWatch.lines()).toContain(`[API] Request: GET ${API_BASE_URL}/me token: present`)
    expect(consoleWatch.lines()).toContain(`[API] Response: ${API_BASE_URL}/me status: 200`)
  })

  it('sends no Authorization header without a token', async () => {
    const { api, API_BASE_URL } = await load()
    bridge.service = () => ({ status: 200, body: '{"code":0,"data":null}' })
    await api.logout()
    expect(bridge.requests).toEqual([{ method: 'POST', url: `${API_BASE_URL}/auth/logout`, headers: [], body: null }])
    expect(consoleWatch.lines()).toContain(`[API] Request: POST ${API_BASE_URL}/auth/logout token: none`)
  })

  it.each([
    { name: 'non-JSON body keeps the real status', status: 502, body: '<html>bad gateway</html>', message: '网络错误', code: 500 },
    { name: 'empty body', status: 401, body: '', message: '网络错误', code: 500 },
    { name: 'JSON null', status: 200, body: 'null', message: '网络错误', code: 500 },
    { name: 'JSON zero', status: 200, body: '0', message: '网络错误', code: 500 },
    { name: 'code missing, message given', status: 200, body: '{"message":"坏了"}', message: '坏了', code: undefined },
    { name: 'code 0 as text', status: 200, body: '{"code":"0","message":""}', message: '请求失败', code: '0' },
    { name: 'non-zero code', status: 200, body: '{"code":401,"message":"未登录"}', message: '未登录', code: 401 },
    { name: 'not an object', status: 200, body: '"ok"', message: '请求失败', code: undefined },
  ])('fails with ApiError: $name', async ({ status, body, message, code }) => {
    const { apiRequest, ApiError, API_BASE_URL } = await load()
    bridge.service = () => ({ status, body })
    const error = await apiRequest('/me').catch((e: unknown) => e)
    expect(error).toBeInstanceOf(ApiError)
    expect(error).toMatchObject({ message, code, httpStatus: status })
    expect(consoleWatch.lines().some((l) => l.startsWith(`[API] Error: ${API_BASE_URL}/me`))).toBe(true)
  })

  it('judges by the envelope only: HTTP 500 with code 0 succeeds', async () => {
    const { apiRequest } = await load()
    bridge.service = () => ({ status: 500, body: '{"code":0,"message":"","data":{"ok":true}}' })
    await expect(apiRequest('/me')).resolves.toEqual({ ok: true })
  })

  it('passes a transport error on unchanged', async () => {
    const { apiRequest, ApiError } = await load()
    const refusal = 'url not allowed on the configured scope: https://127.0.0.1:47631/api/me'
    bridge.service = () => {
      throw refusal
    }
    const error = await apiRequest('/me').catch((e: unknown) => e)
    expect(error).toBe(refusal)
    expect(error).not.toBeInstanceOf(ApiError)
  })
})
