import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { reactive } from 'vue'
import { createMemoryHistory, createRouter, type Router } from 'vue-router'
import { SERVICE_ORIGIN } from '../config'
import { useKeyboardShortcuts } from '../composables/useKeyboardShortcuts'
import type { DeviceInfo } from '../services/sidecar'
import type { Update } from '../platform/updater'
import SettingsView from './SettingsView.vue'

const mocks = vi.hoisted(() => ({
  sidecar: {
    detectDevices: vi.fn<() => Promise<{ devices: DeviceInfo[] }>>(),
    shutdown: vi.fn<() => Promise<void>>(),
    init: vi.fn<(device: string) => Promise<void>>(),
  },
  getVersion: vi.fn<() => Promise<string>>(),
  openDialog: vi.fn<(options: unknown) => Promise<unknown>>(),
  message: vi.fn<(text: string) => Promise<string>>(),
  openUrl: vi.fn<(url: string) => Promise<void>>(),
  check: vi.fn<() => Promise<Update | null>>(),
  downloadAndInstall: vi.fn<(update: Update) => Promise<void>>(),
  auth: { isLoggedIn: false, user: null as { wechat_nickname?: string; phone?: string } | null },
}))

vi.mock('../services/sidecar', () => ({ sidecar: mocks.sidecar }))
vi.mock('../platform/app', () => ({ getVersion: mocks.getVersion }))
vi.mock('../platform/dialog', () => ({ open: mocks.openDialog, message: mocks.message }))
vi.mock('../platform/shell', () => ({ open: mocks.openUrl }))
vi.mock('../platform/updater', () => ({ check: mocks.check, downloadAndInstall: mocks.downloadAndInstall }))
vi.mock('../stores/auth', () => ({ useAuthStore: () => mocks.auth }))

const DEVICES: DeviceInfo[] = [
  { id: 'cpu', name: 'CPU', available: true },
  { id: 'cuda', name: 'NVIDIA GPU', available: true },
  { id: 'mps', name: 'Apple GPU', available: false },
]

function deferred<T>() {
  let resolve!: (value: T) => void
  let reject!: (reason: unknown) => void
  const promise = new Promise<T>((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

let wrapper: VueWrapper | undefined
let router: Router

async function mountView(): Promise<VueWrapper> {
  router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/', component: { template: '<div />' } },
      { path: '/settings', name: 'settings', component: SettingsView },
    ],
  })
  await router.push('/')
  await router.push('/settings')
  wrapper = mount(SettingsView, { global: { plugins: [router] }, attachTo: document.body })
  await flushPromises()
  return wrapper
}

const text = (w: VueWrapper, selector: string) => w.find(selector).text()
const buttonByText = (w: VueWrapper, label: string) => w.findAll('button').find((b) => b.text() === label)
const rowValue = (w: VueWrapper, label: string) =>
  w.findAll('.row').find((r) => r.find('.row-label').text() === label)!.find('.row-value')
const radios = (w: VueWrapper) =>
  w.findAll<HTMLInputElement>('input[type=radio]').map((r) => ({
    id: r.element.value,
    name: r.element.parentElement!.textContent!.trim(),
    checked: r.element.checked,
    disabled: r.element.disabled,
  }))
const stored = () => JSON.parse(localStorage.getItem('lumora-omr-settings') ?? 'null')

function press(key: string, mods: Partial<Record<'metaKey' | 'ctrlKey' | 'altKey' | 'shiftKey', boolean>> = {}) {
  window.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, ...mods }))
}

beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
  vi.clearAllMocks()
  mocks.sidecar.detectDevices.mockResolvedValue({ devices: DEVICES })
  mocks.sidecar.shutdown.mockResolvedValue()
  mocks.sidecar.init.mockResolvedValue()
  mocks.getVersion.mockResolvedValue('0.2.1')
  mocks.message.mockResolvedValue('Ok')
  mocks.openUrl.mockResolvedValue()
  mocks.auth = reactive({ isLoggedIn: true, user: { wechat_nickname: '小明', phone: '13800138000' } })
  const manager = useKeyboardShortcuts()
  manager.isRecording.value = null
  manager.init({ openFiles: () => {}, startRecognition: () => {}, goBack: () => {} })
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  useKeyboardShortcuts().destroy()
  vi.restoreAllMocks()
})

describe('SettingsView layout', () => {
  it('shows the header and the five panels in order, with the product name and version', async () => {
    const w = await mountView()
    expect(text(w, '.settings-title')).toBe('设置')
    expect(w.findAll('.panel-title').map((t) => t.text())).toEqual(['账号信息', '引擎设置', '存储管理', '快捷键', '关于'])
    expect(rowValue(w, '应用名称').text()).toBe('澄星乐笺')
    expect(rowValue(w, '版本').text()).toBe('0.2.1')
  })

  it('"← 返回" goes back one step in the history', async () => {
    const w = await mountView()
    await buttonByText(w, '← 返回')!.trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/')
  })

  it('a version that cannot be read leaves the rest of the view working', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    mocks.getVersion.mockRejectedValue('no app plug-in')
    const w = await mountView()
    expect(rowValue(w, '版本').text()).toBe('')
    expect(radios(w)).toHaveLength(3)
  })

  it('"官方网站" opens the service origin itself in the browser', async () => {
    const w = await mountView()
    await buttonByText(w, '官方网站')!.trigger('click')
    expect(mocks.openUrl).toHaveBeenCalledWith(SERVICE_ORIGIN)
  })
})

describe('SettingsView account', () => {
  it.each([
    ['nickname and phone', { wechat_nickname: '小明', phone: '13800138000' }, '小明', '13800138000'],
    ['phone without nickname', { wechat_nickname: '', phone: '13800138000' }, '13800138000', '13800138000'],
    ['no profile yet', null, '已登录', '未绑定'],
  ])('signed in with %s', async (_case, user, account, phone) => {
    mocks.auth = reactive({ isLoggedIn: true, user })
    const w = await mountView()
    expect(rowValue(w, '账号').text()).toBe(account)
    expect(rowValue(w, '手机号').text()).toBe(phone)
    expect(w.find('.signed-out').exists()).toBe(false)
  })

  it('signed out shows only "未登录"', async () => {
    mocks.auth = reactive({ isLoggedIn: false, user: null })
    const w = await mountView()
    expect(w.find('.panel-account .panel-body').text()).toBe('未登录')
  })
})

describe('SettingsView devices', () => {
  it('offers the detected devices in order, checks the stored one and disables unavailable ones', async () => {
    const pending = deferred<{ devices: DeviceInfo[] }>()
    mocks.sidecar.detectDevices.mockReturnValue(pending.promise)
    const w = await mountView()
    expect(text(w, '.detecting')).toBe('检测中…')
    pending.resolve({ devices: DEVICES })
    await flushPromises()
    expect(w.find('.detecting').exists()).toBe(false)
    expect(radios(w)).toEqual([
      { id: 'cpu', name: 'CPU', checked: true, disabled: false },
      { id: 'cuda', name: 'NVIDIA GPU', checked: false, disabled: false },
      { id: 'mps', name: 'Apple GPU', checked: false, disabled: true },
    ])
    expect(w.findAll('.device-choice').map((c) => c.classes('disabled'))).toEqual([false, false, true])
  })

  it.each([
    ['cpu', true],
    ['cuda', false],
  ])('without a recognition program only "CPU" is offered; stored %s checks it: %s', async (device, checked) => {
    localStorage.setItem('lumora-omr-settings', JSON.stringify({ inferenceDevice: device, exportDir: '' }))
    const log = vi.spyOn(console, 'error').mockImplementation(() => {})
    mocks.sidecar.detectDevices.mockRejectedValue('启动失败: program missing')
    const w = await mountView()
    expect(radios(w)).toEqual([{ id: 'cpu', name: 'CPU', checked, disabled: false }])
    expect(log).toHaveBeenCalledWith('设备检测失败:', '启动失败: program missing')
  })

  it('choosing a device stores it at once and shows the restart hint', async () => {
    const w = await mountView()
    expect(w.find('.restart-hint').exists()).toBe(false)
    await w.find('input[value=cuda]').setValue(true)
    expect(stored()).toEqual({ inferenceDevice: 'cuda', exportDir: '' })
    expect(text(w, '.restart-hint')).toContain('设备变更将在下次启动引擎时生效')
    expect(text(w, '.restart-button')).toBe('立即重启')
    expect(radios(w).map((r) => r.checked)).toEqual([false, true, false])
  })
})

describe('SettingsView engine restart', () => {
  async function mountWithHint(): Promise<VueWrapper> {
    const w = await mountView()
    await w.find('input[value=cuda]').setValue(true)
    return w
  }

  it('shuts the engine down, starts it on the chosen device and hides the hint; a second press meanwhile is refused', async () => {
    const shutdown = deferred<void>()
    const init = deferred<void>()
    mocks.sidecar.shutdown.mockReturnValue(shutdown.promise)
    mocks.sidecar.init.mockReturnValue(init.promise)
    const w = await mountWithHint()
    const button = w.find('.restart-button')
    await button.trigger('click')
    await button.trigger('click')
    expect(button.text()).toBe('重启中…')
    expect(button.attributes('disabled')).toBeDefined()
    // The guard holds without the disabled attribute too.
    ;(button.element as HTMLButtonElement).disabled = false
    await button.trigger('click')
    await flushPromises()
    expect(mocks.sidecar.init).not.toHaveBeenCalled()
    shutdown.resolve()
    await flushPromises()
    expect(mocks.sidecar.shutdown).toHaveBeenCalledTimes(1)
    expect(mocks.sidecar.init).toHaveBeenCalledTimes(1)
    expect(mocks.sidecar.init).toHaveBeenCalledWith('cuda')
    init.resolve()
    await flushPromises()
    expect(w.find('.restart-hint').exists()).toBe(false)
  })

  it.each([
    ['a text', '命令 init 超时 (30000ms)', '命令 init 超时 (30000ms)'],
    ['an error object', new Error('sidecar 未启动'), 'Error: sidecar 未启动'],
  ])('a failure given as %s alerts and keeps the hint', async (_kind, failure, shown) => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {})
    mocks.sidecar.init.mockRejectedValue(failure)
    const w = await mountWithHint()
    await w.find('.restart-button').trigger('click')
    await flushPromises()
    expect(mocks.message).toHaveBeenCalledWith(`重启引擎失败: ${shown}`)
    expect(log).toHaveBeenCalledWith('重启引擎失败:', failure)
    expect(text(w, '.restart-button')).toBe('立即重启')
    expect(w.find('.restart-hint').exists()).toBe(true)
  })

  it('a device chosen while the engine restarts keeps the hint, since the engine runs on the earlier one', async () => {
    const init = deferred<void>()
    mocks.sidecar.init.mockReturnValue(init.promise)
    const w = await mountWithHint()
    await w.find('.restart-button').trigger('click')
    await flushPromises()
    await w.find('input[value=cpu]').setValue(true)
    init.resolve()
    await flushPromises()
    expect(mocks.sidecar.init).toHaveBeenCalledWith('cuda')
    expect(w.find('.restart-hint').exists()).toBe(true)
  })
})

describe('SettingsView export directory', () => {
  it('unset: reads "未设置（每次询问）" without "清除"; a chosen folder is stored and can be cleared', async () => {
    mocks.openDialog.mockResolvedValue('/home/me/乐谱导出')
    const w = await mountView()
    expect(rowValue(w, '导出目录').find('.export-path').text()).toBe('未设置（每次询问）')
    expect(buttonByText(w, '清除')).toBeUndefined()

    await buttonByText(w, '选择')!.trigger('click')
    await flushPromises()
    expect(mocks.openDialog).toHaveBeenCalledWith({ directory: true, title: '选择导出目录' })
    expect(stored()).toEqual({ inferenceDevice: 'cpu', exportDir: '/home/me/乐谱导出' })
    expect(text(w, '.export-path')).toBe('/home/me/乐谱导出')

    await buttonByText(w, '清除')!.trigger('click')
    expect(stored()).toEqual({ inferenceDevice: 'cpu', exportDir: '' })
    expect(text(w, '.export-path')).toBe('未设置（每次询问）')
    expect(buttonByText(w, '清除')).toBeUndefined()
  })

  it.each([
    ['cancelled', () => mocks.openDialog.mockResolvedValue(null)],
    ['failing', () => mocks.openDialog.mockRejectedValue('dialog unavailable')],
  ])('a %s dialog changes nothing', async (_case, arrange) => {
    localStorage.setItem('lumora-omr-settings', JSON.stringify({ inferenceDevice: 'cpu', exportDir: '/data/out' }))
    arrange()
    const w = await mountView()
    await buttonByText(w, '选择')!.trigger('click')
    await flushPromises()
    expect(text(w, '.export-path')).toBe('/data/out')
    expect(stored()).toEqual({ inferenceDevice: 'cpu', exportDir: '/data/out' })
  })
})

describe('SettingsView shortcuts', () => {
  const rows = (w: VueWrapper) =>
    w.findAll('.shortcut-row').map((r) => [
      r.find('.row-label').text(),
      r.find('.key-button').text(),
      r.find('.switch').attributes('aria-checked'),
    ])

  // The page reports Linux here, where the command key of the defaults is Ctrl.
  it('lists the shortcuts with their keys and switches', async () => {
    const w = await mountView()
    expect(rows(w)).toEqual([
      ['打开文件', 'CtrlO', 'true'],
      ['开始识别', 'CtrlR', 'true'],
      ['返回上一页', 'Escape', 'true'],
    ])
  })

  it('records a key pressed on the window, even while devices are still detected; a modifier alone keeps the recording open', async () => {
    mocks.sidecar.detectDevices.mockReturnValue(new Promise(() => {}))
    const w = await mountView()
    const key = w.find('.shortcut-row[data-id=go_back] .key-button')
    await key.trigger('click')
    expect(key.text()).toBe('按下新快捷键…')
    expect(key.classes()).toContain('recording')

    press('Shift', { shiftKey: true })
    await flushPromises()
    expect(key.text()).toBe('按下新快捷键…')

    press('A', { shiftKey: true })
    await flushPromises()
    expect(key.text()).toBe('⇧A')
    expect(key.classes()).not.toContain('recording')
    const saved = JSON.parse(localStorage.getItem('keyboard_shortcuts')!)
    expect(saved[2]).toEqual({ id: 'go_back', key: 'A', modifiers: { meta: false, ctrl: false, alt: false, shift: true }, enabled: true })
  })

  it('the switch turns a shortcut off (dimmed key, still recordable) and "恢复默认" restores everything', async () => {
    const w = await mountView()
    const row = () => w.find('.shortcut-row[data-id=open_files]')
    await row().find('.switch').trigger('click')
    expect(row().find('.switch').attributes('aria-checked')).toBe('false')
    expect(row().find('.key-button').classes()).toContain('off')
    expect(JSON.parse(localStorage.getItem('keyboard_shortcuts')!)[0].enabled).toBe(false)

    await row().find('.key-button').trigger('click')
    press('k', { ctrlKey: true })
    await flushPromises()
    expect(row().find('.key-button').text()).toBe('CtrlK')

    await buttonByText(w, '恢复默认')!.trigger('click')
    expect(rows(w)[0]).toEqual(['打开文件', 'CtrlO', 'true'])
  })

  it('stops taking key presses once the view is gone', async () => {
    const w = await mountView()
    w.unmount()
    wrapper = undefined
    const manager = useKeyboardShortcuts()
    manager.startRecording('go_back')
    press('b')
    expect(manager.isRecording.value).toBe('go_back')
    expect(manager.shortcuts.value[2]!.key).toBe('Escape')
  })
})

describe('SettingsView update check', () => {
  const update = (version: string): Update => ({ rid: 1, version, currentVersion: '0.2.1', date: '', body: '' })
  const messageOf = (w: VueWrapper) => {
    const m = w.find('.update-message')
    return m.exists() ? [m.text(), m.classes().filter((c) => c !== 'update-message')] : null
  }

  it.each([
    ['no update', () => mocks.check.mockResolvedValue(null), ['已是最新版本', ['up-to-date']]],
    ['the installed version', () => mocks.check.mockResolvedValue(update('0.2.1')), ['已是最新版本', ['up-to-date']]],
    ['no network (a bridge text)', () => mocks.check.mockRejectedValue('error sending request'), ['检查更新失败', ['error']]],
    ['an error object', () => mocks.check.mockRejectedValue(new Error('签名无效')), ['签名无效', ['error']]],
  ])('a check that finds %s', async (_case, arrange, expected) => {
    arrange()
    const w = await mountView()
    await buttonByText(w, '检查更新')!.trigger('click')
    await flushPromises()
    expect(messageOf(w)).toEqual(expected)
    expect(mocks.downloadAndInstall).not.toHaveBeenCalled()
  })

  it('reads "检查中…" and is disabled while checking, and a new check clears the old message', async () => {
    mocks.check.mockRejectedValueOnce('offline')
    const w = await mountView()
    await buttonByText(w, '检查更新')!.trigger('click')
    await flushPromises()
    const pending = deferred<Update | null>()
    mocks.check.mockReturnValue(pending.promise)
    await w.find('.check-update').trigger('click')
    expect(text(w, '.check-update')).toBe('检查中…')
    expect(w.find('.check-update').attributes('disabled')).toBeDefined()
    expect(messageOf(w)).toBeNull()
    pending.resolve(null)
    await flushPromises()
    expect(text(w, '.check-update')).toBe('检查更新')
    expect(messageOf(w)).toEqual(['已是最新版本', ['up-to-date']])
  })

  it('installs a newer version, then clears the message; a failed installation shows the error', async () => {
    const found = update('0.3.0')
    mocks.check.mockResolvedValue(found)
    const install = deferred<void>()
    mocks.downloadAndInstall.mockReturnValueOnce(install.promise)
    const w = await mountView()
    await buttonByText(w, '检查更新')!.trigger('click')
    await flushPromises()
    expect(messageOf(w)).toEqual(['发现新版本 0.3.0，正在下载安装…', ['available']])
    expect(mocks.downloadAndInstall.mock.calls[0]![0]).toBe(found)
    // No second download can start while one runs.
    expect(w.find('.check-update').attributes('disabled')).toBeDefined()
    install.resolve()
    await flushPromises()
    expect(messageOf(w)).toBeNull()

    mocks.downloadAndInstall.mockRejectedValueOnce('signature mismatch')
    await w.find('.check-update').trigger('click')
    await flushPromises()
    expect(messageOf(w)).toEqual(['检查更新失败', ['error']])
  })
})
