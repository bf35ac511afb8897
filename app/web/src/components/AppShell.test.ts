import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { defineComponent, h as render, inject } from 'vue'
import { createMemoryHistory, createRouter, type Router } from 'vue-router'
import { SERVICE_ORIGIN } from '../config'
import { sidecar } from '../services/sidecar'
import { useAuthStore } from '../stores/auth'
import AppShell from './AppShell.vue'

// What the fakes behind the seams do, set per test.
const h = vi.hoisted(() => ({
  storedToken: null as string | null,
  profile: null as { wechat_nickname?: string; phone?: string } | null,
  /** How the profile request ends: the profile, a 401, or no answer (service unreachable). */
  me: 'profile' as 'profile' | '401' | 'unreachable',
  meGate: null as Promise<void> | null,
  fetchMe: vi.fn(),
  logout: vi.fn(),
  sidecarInit: vi.fn(async (_device: string) => {}),
  open: vi.fn(async (_url: string) => {}),
  listenGate: null as Promise<void> | null,
  listenError: null as Error | null,
  listeners: new Map<string, () => void>(),
  unlisten: vi.fn(),
  useDeepLink: vi.fn(() => ({ handleUrl: () => {} })),
}))

vi.mock('../stores/auth', async () => {
  const { defineStore } = await import('pinia')
  const { computed, ref } = await import('vue')
  type Profile = { wechat_nickname?: string; phone?: string }
  return {
    useAuthStore: defineStore('auth', () => {
      const token = ref<string | null>(null)
      const user = ref<Profile | null>(null)
      const loading = ref(false)
      const isLoggedIn = computed(() => !!token.value)
      async function restoreToken() {
        await Promise.resolve()
        token.value = h.storedToken
      }
      function handleCallbackToken(t: string) {
        token.value = t
      }
      function clearSession() {
        token.value = null
        user.value = null
      }
      async function fetchMe() {
        h.fetchMe()
        if (!token.value) {
          user.value = null
          return
        }
        await (h.meGate ?? Promise.resolve())
        if (h.me === '401') clearSession()
        else if (h.me === 'profile') user.value = h.profile
      }
      async function logout() {
        h.logout()
        clearSession()
      }
      return { token, user, loading, isLoggedIn, restoreToken, handleCallbackToken, fetchMe, logout, clearSession }
    }),
  }
})

vi.mock('../services/sidecar', async () => {
  const { reactive } = await import('vue')
  return { sidecar: { status: reactive({ state: 'idle', message: '' }), init: h.sidecarInit } }
})
vi.mock('../composables/useDeepLink', () => ({ useDeepLink: h.useDeepLink }))
vi.mock('../platform/shell', () => ({ open: h.open }))
vi.mock('../platform/event', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../platform/event')>()),
  listen: async (event: string, handler: () => void, options: { target?: unknown }) => {
    expect(options.target).toEqual({ kind: 'Window', label: 'main' })
    await (h.listenGate ?? Promise.resolve())
    if (h.listenError) throw h.listenError
    h.listeners.set(event, handler)
    return h.unlisten
  },
}))

let retry: (() => void) | undefined
const Recognize = defineComponent({
  setup() {
    retry = inject<() => void>('retryEngine')
    return () => render('div', { class: 'recognize-view' })
  },
})
const Plain = (name: string) => defineComponent({ render: () => render('div', { class: `${name}-view` }) })

let wrapper: VueWrapper | undefined
let router: Router

function deferred(): { promise: Promise<void>; resolve: () => void } {
  let resolve!: () => void
  const promise = new Promise<void>((r) => (resolve = r))
  return { promise, resolve }
}

async function mountShell(path = '/recognize', errorHandler?: (e: unknown) => void): Promise<VueWrapper> {
  router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/', redirect: '/recognize' },
      { path: '/recognize', name: 'recognize', component: Recognize },
      { path: '/history', name: 'history', component: Plain('history') },
      { path: '/settings', name: 'settings', component: Plain('settings') },
    ],
  })
  await router.push(path)
  await router.isReady()
  wrapper = mount(AppShell, {
    global: { plugins: [createPinia(), router], config: errorHandler ? { errorHandler } : {} },
    attachTo: document.body,
  })
  return wrapper
}

const auth = () => useAuthStore()
const guideShown = () => document.body.querySelector('.onboarding-overlay') !== null
// The shell's start, including the frame after which the first-run guide opens.
const startFinished = async () => {
  await flushPromises()
  await new Promise<void>((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)))
  await flushPromises()
}
const keydown = (key: string, init: KeyboardEventInit = {}) =>
  document.dispatchEvent(new KeyboardEvent('keydown', { key, cancelable: true, ...init }))
const focus = async (gained: boolean) => {
  h.listeners.get(gained ? 'window://focus' : 'window://blur')!()
  await flushPromises()
}

beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
  Object.assign(h, { storedToken: null, profile: null, me: 'profile', meGate: null, listenGate: null, listenError: null })
  h.listeners.clear()
  for (const fn of [h.fetchMe, h.logout, h.sidecarInit, h.open, h.unlisten, h.useDeepLink]) fn.mockClear()
  Object.assign(sidecar.status, { state: 'idle', message: '' })
  retry = undefined
  vi.spyOn(console, 'log').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  vi.restoreAllMocks()
})

describe('start-up', () => {
  it('never starts the engine for a stored token that the profile request answers with 401', async () => {
    h.storedToken = 'stale'
    h.me = '401'
    const w = await mountShell()
    await flushPromises()
    expect(h.fetchMe).toHaveBeenCalledTimes(1)
    expect(auth().isLoggedIn).toBe(false)
    expect(h.sidecarInit).not.toHaveBeenCalled()
    expect(w.find('.sign-in').text()).toBe('登录')
    expect(w.find('.user-trigger').exists()).toBe(false)
  })

  it('waits for the profile before starting the engine, the guide and the shortcuts, then starts once with the device', async () => {
    localStorage.setItem('lumora-omr-settings', '{"inferenceDevice":"cuda","exportDir":""}')
    h.storedToken = 'good'
    h.me = 'unreachable'
    const gate = deferred()
    h.meGate = gate.promise
    const w = await mountShell('/history')
    await flushPromises()
    expect(h.useDeepLink).toHaveBeenCalledTimes(1)
    expect(h.fetchMe).toHaveBeenCalledTimes(1)
    expect(h.sidecarInit).not.toHaveBeenCalled()
    expect(guideShown()).toBe(false)
    keydown('Escape')
    expect(router.currentRoute.value.name).toBe('history')

    gate.resolve()
    await startFinished()
    expect(h.sidecarInit.mock.calls).toEqual([['cuda']])
    expect(guideShown()).toBe(true)
    // Still signed in with no profile: the avatar and the menu header have their fallbacks.
    expect(w.find('.avatar').text()).toBe('?')
    await w.find('.user-trigger').trigger('click')
    expect(w.find('.user-menu-name').text()).toBe('用户')
    expect(w.find('.user-menu-phone').exists()).toBe(false)
  })

  it('starts the engine exactly once when a deep-link sign-in arrives during the mount sequence', async () => {
    const gate = deferred()
    h.listenGate = gate.promise
    await mountShell()
    await flushPromises()
    expect(h.sidecarInit).not.toHaveBeenCalled()

    auth().handleCallbackToken('from-browser')
    expect(h.sidecarInit).toHaveBeenCalledTimes(1)

    gate.resolve()
    await flushPromises()
    // A second callback while signed in, and signing out and in again, start nothing more.
    auth().handleCallbackToken('newer')
    auth().clearSession()
    auth().handleCallbackToken('again')
    await flushPromises()
    expect(h.sidecarInit).toHaveBeenCalledTimes(1)
  })

  it('logs a failed engine start and goes on', async () => {
    h.storedToken = 'good'
    h.sidecarInit.mockRejectedValueOnce(new Error('启动失败: no program'))
    await mountShell()
    await startFinished()
    expect(console.error).toHaveBeenCalledWith('[AppShell] 引擎自动启动失败:', expect.any(Error))
    expect(guideShown()).toBe(true)
  })

  it('stops before the engine, the guide and the shortcuts when the focus subscription fails', async () => {
    h.storedToken = 'good'
    h.listenError = new Error('event.listen not allowed')
    const errors: unknown[] = []
    await mountShell('/recognize', (e) => errors.push(e))
    await startFinished()
    expect(errors).toEqual([h.listenError])
    expect(h.fetchMe).toHaveBeenCalledTimes(1)
    expect(h.sidecarInit).not.toHaveBeenCalled()
    expect(guideShown()).toBe(false)
    const opened = vi.fn()
    window.addEventListener('shortcut:openFiles', opened)
    keydown('o', { metaKey: true })
    window.removeEventListener('shortcut:openFiles', opened)
    expect(opened).not.toHaveBeenCalled()
  })

  it.each([
    ['nothing stored', null, true],
    ['the empty text', '', true],
    ['"true"', 'true', false],
    ['any other text', 'false', false],
  ])('with %s under "onboarding_completed" the guide shows at start: %s', async (_l, flag, shown) => {
    if (flag !== null) localStorage.setItem('onboarding_completed', flag)
    await mountShell()
    await startFinished()
    expect(guideShown()).toBe(shown)
  })

  it('opens the guide only after the frame that draws the first view', async () => {
    const frames: FrameRequestCallback[] = []
    vi.spyOn(window, 'requestAnimationFrame').mockImplementation((callback) => frames.push(callback))
    await mountShell()
    await flushPromises()
    expect(frames).toHaveLength(1)
    expect(guideShown()).toBe(false)
    frames[0]!(performance.now())
    await new Promise((resolve) => setTimeout(resolve, 0))
    await flushPromises()
    expect(guideShown()).toBe(true)
  })

  it('keeps the guide closed once completed, and the menu entry opens it at step 1', async () => {
    localStorage.setItem('onboarding_completed', 'true')
    h.storedToken = 'good'
    h.profile = { wechat_nickname: '小明', phone: '13812345678' }
    const w = await mountShell()
    await startFinished()
    expect(guideShown()).toBe(false)
    await w.find('.user-trigger').trigger('click')
    const entry = w.findAll('.user-menu-item').find((b) => b.text().includes('新手引导'))!
    await entry.trigger('click')
    expect(w.find('.user-menu').exists()).toBe(false)
    expect(guideShown()).toBe(true)
    expect(document.body.querySelector('.onboarding-title')!.textContent).toBe('欢迎使用澄星乐笺')
    ;(document.body.querySelector('.onboarding-close') as HTMLElement).click()
    await flushPromises()
    expect(guideShown()).toBe(false)
  })
})

describe('focus and retry', () => {
  it('fetches the profile on every regained focus while signed in, and never while signed out', async () => {
    await mountShell()
    await flushPromises()
    await focus(true)
    expect(h.fetchMe).not.toHaveBeenCalled()

    auth().handleCallbackToken('t')
    await focus(true)
    await focus(false)
    await focus(true)
    expect(h.fetchMe).toHaveBeenCalledTimes(2)
  })

  it.each([
    ['error', 'idle', ''],
    ['stopped', 'idle', ''],
    ['ready', 'ready', '引擎就绪'],
  ] as const)('while signed out, a retry in "%s" leaves "%s" and starts nothing until the next sign-in', async (from, to, message) => {
    await mountShell()
    await flushPromises()
    Object.assign(sidecar.status, { state: from, message: from === 'ready' ? '引擎就绪' : '失败' })
    retry!()
    expect(sidecar.status).toEqual({ state: to, message })
    expect(h.sidecarInit).not.toHaveBeenCalled()
    auth().handleCallbackToken('t')
    expect(h.sidecarInit).toHaveBeenCalledTimes(1)
  })

  it('while signed in, a retry starts the engine again', async () => {
    h.storedToken = 'good'
    await mountShell()
    await flushPromises()
    Object.assign(sidecar.status, { state: 'error', message: '引擎初始化失败: x' })
    retry!()
    retry!()
    expect(h.sidecarInit).toHaveBeenCalledTimes(3)
  })
})

describe('user area and menu', () => {
  it('signed out: one sign-in button that opens the browser sign-in page, and no way to the settings', async () => {
    const w = await mountShell()
    await flushPromises()
    expect(w.findAll('.nav-link').map((l) => l.attributes('href'))).toEqual(['/recognize', '/history'])
    await w.find('.sign-in').trigger('click')
    expect(h.open).toHaveBeenCalledWith(`${SERVICE_ORIGIN}/desktop-auth?client=desktop&mode=release`)
  })

  it('signed in: avatar letter, masked phone, and a menu that toggles, closes outside and runs its entries', async () => {
    h.storedToken = 'good'
    h.profile = { wechat_nickname: '小明', phone: '13812345678' }
    const w = await mountShell()
    await flushPromises()
    expect(w.find('.avatar').text()).toBe('小')
    expect(w.find('.user-phone').text()).toBe('138****5678')
    expect(w.find('.user-arrow').text()).toBe('▼')

    const trigger = w.find('.user-trigger')
    await trigger.trigger('click')
    expect(w.find('.user-arrow').text()).toBe('▲')
    expect(w.find('.user-menu-name').text()).toBe('小明')
    expect(w.find('.user-menu-phone').text()).toBe('13812345678')
    expect(w.findAll('.user-menu-item').map((b) => b.text())).toEqual(['⚙设置', '?联系我们', '🧭新手引导', '→退出登录'])

    // Inside the menu (not on an entry) it stays; outside it closes; the trigger toggles.
    await w.find('.user-menu-header').trigger('click')
    expect(w.find('.user-menu').exists()).toBe(true)
    document.body.click()
    await flushPromises()
    expect(w.find('.user-menu').exists()).toBe(false)
    await trigger.trigger('click')
    await trigger.trigger('click')
    expect(w.find('.user-menu').exists()).toBe(false)

    const entry = async (text: string) => {
      if (!w.find('.user-menu').exists()) await trigger.trigger('click')
      await w.findAll('.user-menu-item').find((b) => b.text().includes(text))!.trigger('click')
      await flushPromises()
      expect(w.find('.user-menu').exists()).toBe(false)
    }
    await entry('设置')
    expect(router.currentRoute.value.fullPath).toBe('/settings')
    await entry('联系我们')
    expect(h.open).toHaveBeenLastCalledWith(`${SERVICE_ORIGIN}/contact`)
    await entry('退出登录')
    expect(h.logout).toHaveBeenCalledTimes(1)
    expect(w.find('.sign-in').exists()).toBe(true)
  })
})

describe('shortcuts', () => {
  it('dispatches the window events for opening files and starting the recognition', async () => {
    await mountShell()
    await flushPromises()
    const seen: string[] = []
    for (const type of ['shortcut:openFiles', 'shortcut:startRecognition']) {
      window.addEventListener(type, () => seen.push(type))
    }
    keydown('o', { metaKey: true })
    keydown('r', { metaKey: true })
    expect(seen).toEqual(['shortcut:openFiles', 'shortcut:startRecognition'])
  })

  it('goes back on Escape except on "/recognize"', async () => {
    await mountShell('/recognize')
    await flushPromises()
    keydown('Escape')
    await flushPromises()
    expect(router.currentRoute.value.name).toBe('recognize')

    await router.push('/history')
    keydown('Escape')
    await flushPromises()
    expect(router.currentRoute.value.name).toBe('recognize')
  })

  it('removes its listeners when unmounted', async () => {
    const w = await mountShell()
    await flushPromises()
    w.unmount()
    wrapper = undefined
    expect(h.unlisten).toHaveBeenCalled()
    const back = vi.spyOn(router, 'back')
    await router.push('/history')
    keydown('Escape')
    expect(back).not.toHaveBeenCalled()
  })
})
