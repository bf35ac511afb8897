import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope } from 'vue'
import { installFakeBridge, settle, watchConsole, type FakeBridge } from '../testing/fakeBridge'

const replace = vi.fn(() => Promise.resolve())
vi.mock('../router', () => ({ router: { replace } }))

const TOKEN = 'tok-link-3e8b'
const OTHER = 'tok-link-other-77'
let bridge: FakeBridge
let consoleWatch: ReturnType<typeof watchConsole>

async function start() {
  vi.resetModules()
  setActivePinia(createPinia())
  const { useDeepLink } = await import('./useDeepLink')
  const { useAuthStore } = await import('../stores/auth')
  const scope = effectScope()
  const link = scope.run(() => useDeepLink())!
  const auth = useAuthStore()
  await auth.restoreToken()
  await settle()
  return { link, auth, scope }
}

beforeEach(() => {
  localStorage.clear()
  replace.mockClear()
  bridge = installFakeBridge()
  bridge.service = () => ({ status: 200, body: '{"code":0,"data":{"wechat_nickname":"用户"}}' })
  consoleWatch = watchConsole(() => [TOKEN, OTHER, 'a b'])
})

afterEach(() => {
  consoleWatch.expectNoSecret()
  vi.restoreAllMocks()
})

describe('handleUrl', () => {
  it.each([
    { name: 'release scheme', url: `lumora-omr://callback?token=${TOKEN}`, token: TOKEN },
    { name: 'development scheme', url: `lumora-omr-dev://callback?token=${TOKEN}`, token: TOKEN },
    { name: 'scheme in capitals', url: `LUMORA-OMR://callback?token=${TOKEN}`, token: TOKEN },
    { name: 'path, port and further query', url: `lumora-omr://callback:9000/done/x?state=1&token=${TOKEN}#f`, token: TOKEN },
    { name: 'token twice uses the first', url: `lumora-omr://callback?token=${TOKEN}&token=${OTHER}`, token: TOKEN },
    { name: 'form-decoded token', url: 'lumora-omr://callback?token=a+b', token: 'a b' },
    { name: 'host in capitals', url: `lumora-omr://CALLBACK?token=${TOKEN}`, token: null },
    { name: 'no "//"', url: `lumora-omr:callback?token=${TOKEN}`, token: null },
    { name: 'other host', url: `lumora-omr://login?token=${TOKEN}`, token: null },
    { name: 'other scheme', url: `https://callback?token=${TOKEN}`, token: null },
    { name: 'empty token', url: 'lumora-omr://callback?token=&token=x', token: null },
    { name: 'no token', url: 'lumora-omr://callback?state=1', token: null },
    { name: 'not a URL', url: `callback?token=${TOKEN}`, token: null },
  ])('$name', async ({ url, token }) => {
    const { link, auth } = await start()
    link.handleUrl(url)
    await settle()
    expect(auth.token).toBe(token)
    if (token) {
      expect(replace).toHaveBeenCalledWith('/')
      expect(bridge.requests.map((r) => r.url)).toEqual(['https://127.0.0.1:47631/api/me'])
      expect(auth.user).toEqual({ wechat_nickname: '用户' })
      expect(consoleWatch.lines()).toContain(`[DeepLink] received token, length: ${[...token].length}`)
    } else {
      expect(replace).not.toHaveBeenCalled()
      expect(bridge.requests).toEqual([])
    }
  })
})

describe('useDeepLink', () => {
  it('handles the cold-start URLs in order, so the last token stays', async () => {
    bridge.currentUrls = [`lumora-omr://callback?token=${TOKEN}`, `lumora-omr-dev://callback?token=${OTHER}`]
    const { auth } = await start()
    expect(auth.token).toBe(OTHER)
    expect(bridge.requests).toHaveLength(2)
    expect(consoleWatch.lines()).toContain('[DeepLink] cold start URLs: ["lumora-omr://callback","lumora-omr-dev://callback"]')
  })

  it('handles warm-start events and stops listening when its scope ends', async () => {
    const { auth, scope } = await start()
    expect(consoleWatch.lines()).toContain('[DeepLink] no cold start URL')
    bridge.emitNewUrl([`lumora-omr://callback?token=${TOKEN}`])
    await settle()
    expect(auth.token).toBe(TOKEN)
    scope.stop()
    expect(bridge.unlistened).toBe(1)
    bridge.emitNewUrl([`lumora-omr://callback?token=${OTHER}`])
    await settle()
    expect(auth.token).toBe(TOKEN)
  })

  it('logs failures of either source and keeps the other', async () => {
    bridge.currentUrls = new Error('deep-link unavailable')
    bridge.listenFails = true
    const { link, auth } = await start()
    const lines = consoleWatch.lines()
    expect(lines.some((l) => l.startsWith('[DeepLink] getCurrent error:'))).toBe(true)
    expect(lines.some((l) => l.startsWith('[DeepLink] onOpenUrl error:'))).toBe(true)
    link.handleUrl(`lumora-omr://callback?token=${TOKEN}`)
    expect(auth.token).toBe(TOKEN)
  })
})
