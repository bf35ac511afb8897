import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import type { Router } from 'vue-router'
import type { PageItem, RecognitionResult } from '../types'

vi.mock('../services/sidecar', async () => (await import('../testing/sidecar')).fakeSidecarModule())
vi.mock('../stores/auth', async () => {
  const { reactive } = await import('vue')
  const auth = reactive({ isLoggedIn: true, token: 't', user: null })
  return { useAuthStore: () => auth }
})
vi.mock('../platform/dialog', () => ({ open: vi.fn(), save: vi.fn(), message: vi.fn() }))
vi.mock('../platform/shell', () => ({ open: vi.fn(() => Promise.resolve()) }))

import RecognizeView from './RecognizeView.vue'
import { sidecar } from '../services/sidecar'
import { useAuthStore } from '../stores/auth'
import { useRecognitionStore } from '../stores/recognition'
import { open as openDialog } from '../platform/dialog'
import { open as openInBrowser } from '../platform/shell'
import { SERVICE_ORIGIN } from '../config'
import { stubRouter } from '../testing/router'

const dialogOpen = vi.mocked(openDialog)
const prepareFiles = vi.mocked(sidecar.prepareFiles)
const auth = useAuthStore() as unknown as { isLoggedIn: boolean }
const status = sidecar.status as { state: string; message: string }

const page = (id: string, extra: Partial<PageItem> = {}): PageItem => ({
  id,
  originalPath: `/scans/${id}.pdf`,
  imagePath: `/tmp/${id}.png`,
  thumbnail: `data:image/png;base64,${id}`,
  preview: `data:image/png;base64,big-${id}`,
  ...extra,
})
const result: RecognitionResult = {
  xml_content: '<score-partwise/>',
  num_pages: 1,
  title: '',
  composer: '',
  num_systems: 2,
  num_measures: 8,
  elapsed_sec: 1,
}

let pinia: Pinia
let router: Router
let wrapper: VueWrapper | undefined

async function mountView(pages: PageItem[] = []): Promise<VueWrapper> {
  const store = useRecognitionStore()
  store.addPages(pages)
  wrapper = mount(RecognizeView, { global: { plugins: [pinia, router] }, attachTo: document.body })
  await flushPromises()
  return wrapper
}

const store = () => useRecognitionStore()
const order = () => store().pages.map((p) => p.id).join('')
const badges = (w: VueWrapper) => w.findAll('.thumb-badge').map((b) => b.text()).join('')
const thumbs = (w: VueWrapper) => w.findAll('[data-thumb-index]')
const overlay = () => document.body.querySelector('.preview-overlay')

function pointer(type: string, x: number, y: number, button = 0): PointerEvent {
  return new PointerEvent(type, { clientX: x, clientY: y, button, bubbles: true })
}

/** Presses thumbnail `from` at (100, 100), moves over the given targets and releases. */
async function drag(w: VueWrapper, from: number, over: (number | null)[], step = { x: 30, y: 0 }): Promise<void> {
  const elements = thumbs(w).map((t) => t.element)
  thumbs(w)[from]!.element.dispatchEvent(pointer('pointerdown', 100, 100))
  let x = 100
  let y = 100
  for (const target of over) {
    // A target inside the thumbnail, as the pointer finds it, not the thumbnail itself.
    const hit = target === null ? document.body : elements[target]!.querySelector('img')
    vi.spyOn(document, 'elementFromPoint').mockReturnValue(hit)
    x += step.x
    y += step.y
    document.dispatchEvent(pointer('pointermove', x, y))
    await flushPromises()
  }
  document.dispatchEvent(pointer('pointerup', x, y))
  await flushPromises()
}

beforeEach(async () => {
  pinia = createPinia()
  setActivePinia(pinia)
  router = stubRouter({ recognize: RecognizeView })
  await router.push('/recognize')
  auth.isLoggedIn = true
  status.state = 'ready'
  status.message = ''
  dialogOpen.mockReset()
  prepareFiles.mockReset()
  vi.spyOn(console, 'log').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  vi.restoreAllMocks()
})

describe('drag reordering', () => {
  // Euclidean distance: (3, 4) is exactly 5 px although neither axis reaches 5.
  test.each([
    { dx: 4, dy: 0, drags: false },
    { dx: 2.8, dy: 2.8, drags: false },
    { dx: 5, dy: 0, drags: true },
    { dx: 3, dy: 4, drags: true },
    { dx: 0, dy: -5, drags: true },
  ])('a press released after moving ($dx, $dy) drags: $drags', async ({ dx, dy, drags }) => {
    const w = await mountView([page('A'), page('B')])
    vi.spyOn(document, 'elementFromPoint').mockReturnValue(thumbs(w)[1]!.element)
    thumbs(w)[0]!.element.dispatchEvent(pointer('pointerdown', 100, 100))
    document.dispatchEvent(pointer('pointermove', 100 + dx, 100 + dy))
    await flushPromises()
    expect(w.find('.thumb-grid').classes('is-dragging')).toBe(drags)
    document.dispatchEvent(pointer('pointerup', 100 + dx, 100 + dy))
    await flushPromises()
    expect(overlay() !== null).toBe(!drags)
    expect(order()).toBe(drags ? 'BA' : 'AB')
    if (!drags) expect(overlay()!.querySelector('img')!.getAttribute('src')).toBe('data:image/png;base64,big-A')
  })

  test.each([
    { name: 'first onto third', from: 0, over: [1, 2], expected: 'BCAD' },
    { name: 'fourth onto second', from: 3, over: [2, 1], expected: 'ADBC' },
    { name: 'out of the grid after the third: drops on the third', from: 0, over: [1, 2, null], expected: 'BCAD' },
    { name: 'never over another thumbnail', from: 1, over: [null, 1, null], expected: 'ABCD' },
    { name: 'back onto itself', from: 0, over: [1, 0], expected: 'ABCD' },
  ])('$name gives $expected', async ({ from, over, expected }) => {
    const w = await mountView([page('A'), page('B'), page('C'), page('D')])
    await drag(w, from, over)
    expect(order()).toBe(expected)
    expect(badges(w)).toBe('1234')
    expect(w.findAll('.thumb img').map((img) => img.attributes('alt'))).toEqual(['第 1 页', '第 2 页', '第 3 页', '第 4 页'])
    expect(w.findAll('.thumb img').map((img) => img.attributes('src')!.slice(-1)).join('')).toBe(expected)
    expect(overlay()).toBeNull()
    expect(w.find('.thumb-grid').classes('is-dragging')).toBe(false)
  })

  test('marks the dragged thumbnail and the drop target only while dragging', async () => {
    const w = await mountView([page('A'), page('B'), page('C')])
    thumbs(w)[0]!.element.dispatchEvent(pointer('pointerdown', 0, 0))
    vi.spyOn(document, 'elementFromPoint').mockReturnValue(thumbs(w)[2]!.element)
    document.dispatchEvent(pointer('pointermove', 40, 0))
    await flushPromises()
    expect(thumbs(w).map((t) => t.classes().filter((c) => c.startsWith('drag')))).toEqual([
      ['dragging'],
      [],
      ['drag-source'],
    ])
    document.dispatchEvent(pointer('pointerup', 40, 0))
    await flushPromises()
    expect(w.findAll('.dragging, .drag-source')).toHaveLength(0)
  })

  test('a press on a thumbnail button or with another button starts nothing', async () => {
    const w = await mountView([page('A'), page('B'), page('C')])
    vi.spyOn(document, 'elementFromPoint').mockReturnValue(thumbs(w)[2]!.element)
    for (const [target, button] of [
      [w.find('.thumb-delete').element, 0],
      [w.find('.thumb-zoom').element, 0],
      [thumbs(w)[0]!.element, 2],
    ] as const) {
      target.dispatchEvent(pointer('pointerdown', 0, 0, button))
      document.dispatchEvent(pointer('pointermove', 50, 0))
      await flushPromises()
      expect(w.find('.thumb-grid').classes('is-dragging')).toBe(false)
      document.dispatchEvent(pointer('pointerup', 50, 0))
      await flushPromises()
    }
    expect(order()).toBe('ABC')
    expect(overlay()).toBeNull()
    await w.findAll('.thumb-delete')[1]!.trigger('click')
    expect(order()).toBe('AC')
    expect(w.find('.btn-start').text()).toBe('开始识别（2 页）')
  })

  test('each of the four listeners leaves with the view', async () => {
    dialogOpen.mockResolvedValue(null)
    const w = await mountView([page('A'), page('B')])
    // The view goes in the middle of a drag of the first page over the second.
    const hit = vi.spyOn(document, 'elementFromPoint').mockReturnValue(thumbs(w)[1]!.element)
    thumbs(w)[0]!.element.dispatchEvent(pointer('pointerdown', 0, 0))
    document.dispatchEvent(pointer('pointermove', 50, 0))
    await flushPromises()
    expect(w.find('.thumb-grid').classes('is-dragging')).toBe(true)
    w.unmount()
    wrapper = undefined
    hit.mockClear()
    // Unmounting the last app resets the router's current route, so the start is seen in its push.
    const push = vi.spyOn(router, 'push')

    document.dispatchEvent(pointer('pointermove', 60, 0))
    expect(hit).not.toHaveBeenCalled()
    document.dispatchEvent(pointer('pointerup', 60, 0))
    expect(order()).toBe('AB')
    window.dispatchEvent(new Event('shortcut:openFiles'))
    window.dispatchEvent(new Event('shortcut:startRecognition'))
    await flushPromises()
    expect(dialogOpen).not.toHaveBeenCalled()
    expect(push).not.toHaveBeenCalled()
    expect(store().recognizing).toBe(false)
  })
})

describe('preview overlay', () => {
  test('shows the preview, falls back to the thumbnail, closes outside the box only', async () => {
    const w = await mountView([page('A', { preview: '' })])
    await w.find('.thumb-zoom').trigger('click')
    const img = overlay()!.querySelector('img')!
    expect(img.getAttribute('src')).toBe('data:image/png;base64,A')
    expect(img.getAttribute('alt')).toBe('预览')
    ;(img as HTMLElement).click()
    ;(overlay()!.querySelector('.preview-box') as HTMLElement).click()
    await flushPromises()
    expect(overlay()).not.toBeNull()
    ;(overlay() as HTMLElement).click()
    await flushPromises()
    expect(overlay()).toBeNull()
    await w.find('.thumb-zoom').trigger('click')
    ;(overlay()!.querySelector('.preview-close') as HTMLElement).click()
    await flushPromises()
    expect(overlay()).toBeNull()
  })
})

describe('picking files', () => {
  test('appends the reply pages, filling an absent or empty preview from the thumbnail', async () => {
    dialogOpen.mockResolvedValue(['/a.pdf', '/b.png'])
    prepareFiles.mockResolvedValue([
      { id: 'P1', originalPath: '/a.pdf', imagePath: '/t/1.png', thumbnail: 'th1' },
      { id: 'P2', originalPath: '/a.pdf', imagePath: '/t/2.png', thumbnail: 'th2', preview: '' },
      { id: 'P3', originalPath: '/b.png', imagePath: '/t/3.png', thumbnail: 'th3', preview: 'pv3' },
    ])
    const w = await mountView([page('A')])
    await w.find('.add-tile').trigger('click')
    await flushPromises()
    expect(dialogOpen).toHaveBeenCalledWith({
      multiple: true,
      filters: [{ name: '乐谱文件', extensions: ['png', 'jpg', 'jpeg', 'bmp', 'tif', 'tiff', 'pdf'] }],
    })
    expect(prepareFiles).toHaveBeenCalledWith(['/a.pdf', '/b.png'])
    expect(order()).toBe('AP1P2P3')
    expect(store().pages.slice(1).map((p) => p.preview)).toEqual(['th1', 'th2', 'pv3'])
    expect(w.find('.btn-start').text()).toBe('开始识别（4 页）')
  })

  test('a failed load shows the error line until a pick returns files; a cancel leaves it', async () => {
    dialogOpen.mockResolvedValue(['/a.png'])
    prepareFiles.mockRejectedValueOnce('sidecar 未启动')
    const w = await mountView()
    await w.find('.empty-state button').trigger('click')
    await flushPromises()
    expect(w.find('.load-error').text()).toBe('加载文件失败: sidecar 未启动')
    expect(order()).toBe('')
    expect(w.find('.empty-state').exists()).toBe(true)

    dialogOpen.mockResolvedValueOnce(null)
    await w.find('.empty-state button').trigger('click')
    await flushPromises()
    expect(w.find('.load-error').text()).toBe('加载文件失败: sidecar 未启动')

    let answer!: (pages: PageItem[]) => void
    prepareFiles.mockReturnValueOnce(new Promise((resolve) => (answer = resolve)))
    await w.find('.empty-state button').trigger('click')
    await flushPromises()
    expect(w.find('.load-error').exists()).toBe(false)
    expect(w.find('.loading-row').text()).toBe('加载文件中…')
    answer([page('A')])
    await flushPromises()
    expect(w.find('.loading-row').exists()).toBe(false)
    expect(order()).toBe('A')
  })

  test.each([
    { name: 'beside a finished run (the open shortcut on the banner)', pages: [page('A'), page('B')] },
    { name: 'after a history record left its result', pages: [] },
  ])('files picked $name start a new set without that result', async ({ pages }) => {
    store().setResult({ ...result, title: '旧曲' })
    dialogOpen.mockResolvedValue(['/new.png'])
    prepareFiles.mockResolvedValue([page('N')])
    const w = await mountView(pages)
    window.dispatchEvent(new Event('shortcut:openFiles'))
    await flushPromises()
    expect(store().result).toBeNull()
    expect(order()).toBe('N')
    expect(w.find('.previous-result').exists()).toBe(false)
    expect(w.find('.btn-start').text()).toBe('开始识别（1 页）')
  })

  test('a pick that answers after the view is gone adds nothing', async () => {
    dialogOpen.mockResolvedValue(['/a.png'])
    let answer!: (pages: PageItem[]) => void
    prepareFiles.mockReturnValueOnce(new Promise((resolve) => (answer = resolve)))
    const w = await mountView()
    await w.find('.empty-state button').trigger('click')
    await flushPromises()
    w.unmount()
    wrapper = undefined
    answer([page('A')])
    await flushPromises()
    expect(order()).toBe('')
  })

  test('a reply without a page list is a failed load that adds nothing', async () => {
    dialogOpen.mockResolvedValue(['/a.png'])
    prepareFiles.mockResolvedValueOnce(undefined as unknown as PageItem[])
    const w = await mountView([page('A')])
    await w.find('.add-tile').trigger('click')
    await flushPromises()
    expect(w.find('.load-error').text()).toMatch(/^加载文件失败: TypeError: /)
    expect(w.find('.loading-row').exists()).toBe(false)
    expect(order()).toBe('A')
  })
})

describe('shortcuts', () => {
  const fire = async (name: string) => {
    window.dispatchEvent(new Event(name))
    await flushPromises()
  }

  test.each([
    { name: 'no pages, signed out', signedIn: false, state: 'idle', pages: 0, opens: true, starts: false },
    { name: 'no pages, engine loading', signedIn: true, state: 'loading', pages: 0, opens: true, starts: false },
    { name: 'pages, engine loading', signedIn: true, state: 'loading', pages: 2, opens: false, starts: false },
    { name: 'pages, signed out', signedIn: false, state: 'ready', pages: 2, opens: false, starts: false },
    { name: 'pages, ready', signedIn: true, state: 'ready', pages: 2, opens: true, starts: true },
  ])('$name: opens $opens, starts $starts', async ({ signedIn, state, pages, opens, starts }) => {
    auth.isLoggedIn = signedIn
    status.state = state
    dialogOpen.mockResolvedValue(null)
    await mountView([page('A'), page('B')].slice(0, pages))
    store().result = result
    await fire('shortcut:openFiles')
    expect(dialogOpen).toHaveBeenCalledTimes(opens ? 1 : 0)
    await fire('shortcut:startRecognition')
    expect(router.currentRoute.value.name).toBe(starts ? 'result' : 'recognize')
    expect(store().recognizing).toBe(starts)
    expect(store().result).toEqual(starts ? null : result)
  })

  test('the start shortcut does nothing while files load, nor after the view is gone', async () => {
    dialogOpen.mockResolvedValue(['/a.png'])
    prepareFiles.mockReturnValue(new Promise(() => {}))
    const w = await mountView([page('A')])
    await fire('shortcut:openFiles')
    await fire('shortcut:startRecognition')
    expect(router.currentRoute.value.name).toBe('recognize')
    w.unmount()
    wrapper = undefined
    await fire('shortcut:openFiles')
    expect(dialogOpen).toHaveBeenCalledTimes(1)
  })
})

describe('state area', () => {
  test.each([
    { name: 'signed out wins over a held result', signedIn: false, state: 'error', held: true, pages: 1, shows: '请先登录以使用识别功能' },
    { name: 'the banner wins over an engine error', signedIn: true, state: 'error', held: true, pages: 3, shows: '已有识别结果' },
    { name: 'a held result without pages is no banner', signedIn: true, state: 'ready', held: true, pages: 0, shows: '尚未选择文件' },
    { name: 'engine error without a message', signedIn: true, state: 'error', held: false, pages: 0, shows: '⚠引擎启动失败重试' },
    { name: 'stopped engine: its exit and the retry', signedIn: true, state: 'stopped', held: false, pages: 0, message: '进程退出 (code=null, signal=15)', shows: '⚠进程退出 (code=null, signal=15)重试' },
    { name: 'engine starting', signedIn: true, state: 'spawning', held: false, pages: 0, shows: '引擎准备中…' },
  ])('$name', async ({ signedIn, state, held, pages, message, shows }) => {
    auth.isLoggedIn = signedIn
    status.state = state
    status.message = message ?? ''
    if (held) store().setResult({ ...result, num_pages: 1 })
    const w = await mountView([page('A'), page('B'), page('C')].slice(0, pages))
    expect(w.find('.state-area').text()).toContain(shows)
  })

  test('banner: untitled name, the store page count, and its two actions', async () => {
    store().setResult({ ...result, num_pages: 1 })
    const w = await mountView([page('A'), page('B'), page('C')])
    expect(w.find('.previous-meta').text()).toBe('未命名乐曲 · 3 页')
    await w.find('.previous-actions .btn-primary').trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.name).toBe('result')
    expect(store().result).not.toBeNull()
  })

  test('"重新识别" empties the store and shows the empty page area', async () => {
    store().setResult(result)
    const w = await mountView([page('A')])
    await w.find('.previous-actions .btn-secondary').trigger('click')
    expect(store().result).toBeNull()
    expect(order()).toBe('')
    expect(w.find('.empty-state').text()).toContain('尚未选择文件')
  })

  test('the retry button of a failed or stopped engine calls the injected retry; sign-in opens its own page', async () => {
    const retryEngine = vi.fn()
    status.state = 'error'
    wrapper = mount(RecognizeView, { global: { plugins: [pinia, router], provide: { retryEngine } } })
    await wrapper.find('.engine-error button').trigger('click')
    status.state = 'stopped'
    await flushPromises()
    await wrapper.find('.engine-error button').trigger('click')
    expect(retryEngine).toHaveBeenCalledTimes(2)
    auth.isLoggedIn = false
    await flushPromises()
    await wrapper.find('.login-prompt button').trigger('click')
    expect(openInBrowser).toHaveBeenCalledWith(`${SERVICE_ORIGIN}/desktop-auth?client=desktop`)
  })
})
