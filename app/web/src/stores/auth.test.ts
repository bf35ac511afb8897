import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { installFakeBridge, settle, watchConsole, type FakeBridge } from '../testing/fakeBridge'

const TOKEN = 'tok-auth-51d2e8'
const NEW_TOKEN = 'tok-auth-new-90ab'
const LEGACY = 'tok-legacy-c44f'
let bridge: FakeBridge
let consoleWatch: ReturnType<typeof watchConsole>

const profile = (name: string) => `{"code":0,"message":"ok","data":{"wechat_nickname":"${name}","phone":"138"}}`

async function createStore() {
  vi.resetModules()
  setActivePinia(createPinia())
  const { useAuthStore } = await import('./auth')
  const store = useAuthStore()
  await store.restoreToken()
  return store
}

beforeEach(() => {
  localStorage.clear()
  bridge = installFakeBridge()
  consoleWatch = watchConsole(() => [TOKEN, NEW_TOKEN, LEGACY])
})

afterEach(() => {
  consoleWatch.expectNoSecret()
  vi.restoreAllMocks()
})

describe('store "auth"', () => {
  it('starts from the token in the secret store and fetches the profile with it', async () => {
    bridge.keyring.token = TOKEN
    bridge.service = () => ({ status: 200, body: profile('小明') })
    const auth = await createStore()
    expect(auth.token).toBe(TOKEN)
    expect(auth.isLoggedIn).toBe(true)
    expect(auth.user).toBeNull()
    const pending = auth.fetchMe()
    expect(auth.loading).toBe(true)
    await pending
    expect(auth.loading).toBe(false)
    expect(auth.user).toMatchObject({ wechat_nickname: '小明', phone: '138' })
  })

  it('fetchMe without a token clears the profile and sends nothing', async () => {
    const auth = await createStore()
    auth.user = { wechat_nickname: 'old' }
    await auth.fetchMe()
    expect(auth.user).toBeNull()
    expect(bridge.requests).toEqual([])
  })

  it.each([
    { name: 'HTTP 401 with an unreadable body', reply: { status: 401, body: 'Unauthorized' }, signedOut: true },
    { name: 'envelope code 401', reply: { status: 200, body: '{"code":401,"message":"过期"}' }, signedOut: true },
    { name: 'another envelope code', reply: { status: 200, body: '{"code":500,"message":"忙"}' }, signedOut: false },
    { name: 'HTTP 500 with an unreadable body', reply: { status: 500, body: '' }, signedOut: false },
  ])('fetchMe after $name', async ({ reply, signedOut }) => {
    bridge.keyring.token = TOKEN
    const auth = await createStore()
    auth.user = { wechat_nickname: 'before' }
    bridge.service = () => reply
    await expect(auth.fetchMe()).resolves.toBeUndefined()
    expect(auth.loading).toBe(false)
    if (signedOut) {
      expect([auth.token, auth.user, auth.isLoggedIn]).toEqual([null, null, false])
      await settle()
      expect(bridge.keyring.token).toBeNull()
    } else {
      expect(auth.token).toBe(TOKEN)
      expect(auth.user).toEqual({ wechat_nickname: 'before' })
    }
  })

  it('a 401 for an older token leaves a sign-in that arrived meanwhile alone', async () => {
    bridge.keyring.token = TOKEN
    const auth = await createStore()
    let answer!: (reply: { status: number; body: string }) => void
    bridge.service = () => new Promise((resolve) => (answer = resolve))
    const pending = auth.fetchMe()
    await settle()
    expect(bridge.requests[0]?.headers).toContainEqual(['Authorization', `Bearer ${TOKEN}`])
    auth.handleCallbackToken(NEW_TOKEN)
    answer({ status: 401, body: '{"code":401,"message":"过期"}' })
    await pending
    await settle()
    expect([auth.token, auth.isLoggedIn]).toEqual([NEW_TOKEN, true])
    expect(bridge.keyring.token).toBe(NEW_TOKEN)
  })

  it('a transport failure keeps the session', async () => {
    bridge.keyring.token = TOKEN
    const auth = await createStore()
    bridge.service = () => {
      throw 'Could not connect to server'
    }
    await auth.fetchMe()
    expect(auth.token).toBe(TOKEN)
  })

  it('a new token keeps the old profile until the next fetch', async () => {
    bridge.keyring.token = TOKEN
    bridge.service = () => ({ status: 200, body: profile('甲') })
    const auth = await createStore()
    await auth.fetchMe()
    auth.handleCallbackToken(NEW_TOKEN)
    expect(auth.token).toBe(NEW_TOKEN)
    expect(auth.user).toMatchObject({ wechat_nickname: '甲' })
    bridge.service = () => ({ status: 200, body: profile('乙') })
    await auth.fetchMe()
    expect(auth.user).toMatchObject({ wechat_nickname: '乙' })
    expect(bridge.requests.at(-1)?.headers).toContainEqual(['Authorization', `Bearer ${NEW_TOKEN}`])
    expect(bridge.keyring.token).toBe(NEW_TOKEN)
  })

  it('logout without a token sends nothing; with one it signs out whatever the service answers', async () => {
    const signedOut = await createStore()
    await signedOut.logout()
    expect(bridge.requests).toEqual([])
    expect(signedOut.isLoggedIn).toBe(false)

    bridge.keyring.token = TOKEN
    const auth = await createStore()
    bridge.service = () => ({ status: 502, body: 'gateway' })
    await auth.logout()
    expect(bridge.requests.map((r) => [r.method, r.url.endsWith('/api/auth/logout')])).toEqual([['POST', true]])
    expect([auth.token, auth.user]).toEqual([null, null])
    await settle()
    expect(bridge.keyring.token).toBeNull()
  })

  it('a callback that arrives while the secret store is read wins over the stored token', async () => {
    bridge.keyring.token = TOKEN
    vi.resetModules()
    setActivePinia(createPinia())
    const { useAuthStore } = await import('./auth')
    const auth = useAuthStore()
    auth.handleCallbackToken(NEW_TOKEN)
    await auth.restoreToken()
    expect(auth.token).toBe(NEW_TOKEN)
    await settle()
    expect(bridge.keyring.token).toBe(NEW_TOKEN)
  })
})

describe('token at rest', () => {
  it('moves a token from local storage into the secret store and removes the key', async () => {
    localStorage.setItem('omr_token', LEGACY)
    const auth = await createStore()
    expect(auth.token).toBe(LEGACY)
    expect(bridge.keyring.token).toBe(LEGACY)
    expect(localStorage.getItem('omr_token')).toBeNull()
  })

  it('prefers the secret store and still removes a leftover key', async () => {
    bridge.keyring.token = TOKEN
    localStorage.setItem('omr_token', LEGACY)
    const auth = await createStore()
    expect(auth.token).toBe(TOKEN)
    expect(localStorage.getItem('omr_token')).toBeNull()
  })

  it('keeps a token from local storage under its key until the secret store has it', async () => {
    localStorage.setItem('omr_token', LEGACY)
    bridge.secretStoreUp = false
    const first = await createStore()
    expect(first.token).toBe(LEGACY)
    await settle()
    expect(localStorage.getItem('omr_token')).toBe(LEGACY)

    bridge.secretStoreUp = true
    const next = await createStore()
    expect(next.token).toBe(LEGACY)
    expect(bridge.keyring.token).toBe(LEGACY)
    expect(localStorage.getItem('omr_token')).toBeNull()
  })

  it('a sign-out with the secret store down still removes the key of local storage', async () => {
    localStorage.setItem('omr_token', LEGACY)
    bridge.secretStoreUp = false
    const auth = await createStore()
    await auth.logout()
    expect(localStorage.getItem('omr_token')).toBeNull()
  })

  it('after a failed write the next sign-out still deletes the stored token', async () => {
    bridge.keyring.token = TOKEN
    const auth = await createStore()
    bridge.secretStoreUp = false
    auth.handleCallbackToken(NEW_TOKEN)
    await settle()
    bridge.secretStoreUp = true
    await auth.logout()
    expect(bridge.keyring.token).toBeNull()
  })

  it('a sign-out retries the delete while the secret store fails for a moment', async () => {
    bridge.keyring.token = TOKEN
    const auth = await createStore()
    bridge.secretFailures = 2
    await auth.logout()
    expect(auth.isLoggedIn).toBe(false)
    expect(bridge.keyring.token).toBeNull()
    expect(bridge.secretCalls.filter((c) => c === 'secret_token_delete')).toHaveLength(3)
  })

  it('a sign-out that cannot delete says so in the log, without the token', async () => {
    bridge.keyring.token = TOKEN
    const auth = await createStore()
    bridge.secretStoreUp = false
    await auth.logout()
    expect(auth.isLoggedIn).toBe(false)
    expect(bridge.secretCalls.filter((c) => c === 'secret_token_delete').length).toBeGreaterThan(1)
    const said = consoleWatch.lines().filter((l) => l.includes('[TokenStorage] the stored sign-in token could not be deleted'))
    expect(said).toHaveLength(1)
  })

  it('without a secret store keeps the token for this run only and never in local storage', async () => {
    bridge.secretStoreUp = false
    const auth = await createStore()
    expect(auth.token).toBeNull()
    auth.handleCallbackToken(NEW_TOKEN)
    await settle()
    expect(auth.isLoggedIn).toBe(true)
    expect(localStorage.length).toBe(0)
    bridge.service = () => ({ status: 200, body: profile('丙') })
    await auth.fetchMe()
    expect(bridge.requests[0]?.headers).toContainEqual(['Authorization', `Bearer ${NEW_TOKEN}`])
    expect(consoleWatch.lines().filter((l) => l.includes('lasts for this run only'))).toHaveLength(1)
  })
})
