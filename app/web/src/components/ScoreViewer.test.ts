import { afterEach, beforeEach, describe, expect, test, vi, type Mock } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import type { Component } from 'vue'
import { engravingSettled, press } from '../testing/engraving'

// The toolkit is replaced at the package boundary; the engraving functions above it are real.
// A text "score:<n>" is a score of n pages; any other text cannot be loaded (0 pages), and then,
// like the real toolkit, rendering still yields a short but non-empty <svg> element.
const fake = vi.hoisted(() => {
  const state = {
    createModule: null as unknown as Mock<(...args: unknown[]) => Promise<object>>,
    renderError: null as Error | null,
    options: [] as { scale?: number }[],
    rendered: [] as number[],
    loads: [] as string[],
    relayouts: 0,
  }
  // Like the real toolkit, a page is drawn at the scale of the last load or re-layout.
  class FakeToolkit {
    private pages = 0
    private scale = 0
    private laidOutScale = 0
    getVersion() {
      return '6.3.0-fake'
    }
    setOptions(options: { scale?: number }) {
      state.options.push(options)
      this.scale = options.scale ?? this.scale
    }
    loadData(text: string) {
      state.loads.push(text)
      const match = /^score:(\d+)$/.exec(text)
      this.pages = match ? Number(match[1]) : 0
      this.laidOutScale = this.scale
      return match !== null
    }
    redoLayout() {
      state.relayouts += 1
      this.laidOutScale = this.scale
    }
    getPageCount() {
      return this.pages
    }
    renderToSVG(page: number) {
      if (state.renderError) throw state.renderError
      state.rendered.push(page)
      if (page < 1 || page > this.pages) return '<svg width="0px" height="0px" version="1.1"><desc>empty</desc></svg>'
      return `<svg data-page="${page}" data-scale="${this.laidOutScale}"><g>${'·'.repeat(80)}</g></svg>`
    }
  }
  return { state, FakeToolkit }
})

vi.mock('verovio/wasm', () => ({ default: (...args: unknown[]) => fake.state.createModule(...args) }))
vi.mock('verovio/esm', () => ({ VerovioToolkit: fake.FakeToolkit }))
// The engraving worker's requests are answered on this thread, by the same functions.
vi.mock('../services/engraverPort', () => import('../testing/inProcessEngraver'))

let ScoreViewer: Component

const logs: string[] = []

async function mountViewer(musicXml?: string): Promise<VueWrapper> {
  const wrapper = mount(ScoreViewer, { props: { musicXml } })
  await engravingSettled()
  return wrapper
}

const shownSvg = (w: VueWrapper) => w.find('.sv-canvas > svg')
const text = (w: VueWrapper, selector: string) => w.find(selector).text()

beforeEach(async () => {
  // A fresh module graph: the toolkit and its creation are per page, so per test here.
  vi.resetModules()
  fake.state.createModule = vi.fn(async () => ({ cwrap: () => () => 0 }))
  fake.state.renderError = null
  fake.state.options = []
  fake.state.rendered = []
  fake.state.loads = []
  fake.state.relayouts = 0
  logs.length = 0
  for (const level of ['log', 'warn', 'error'] as const) {
    vi.spyOn(console, level).mockImplementation((...args: unknown[]) => {
      logs.push(args.map(String).join(' '))
    })
  }
  ScoreViewer = (await import('./ScoreViewer.vue')).default
})

afterEach(() => vi.restoreAllMocks())

describe('ScoreViewer', () => {
  test('shows the loading row until the toolkit exists, then the first page', async () => {
    const wrapper = mount(ScoreViewer, { props: { musicXml: 'score:3' } })
    expect(wrapper.text()).toContain('加载渲染引擎…')
    await engravingSettled()
    expect(shownSvg(wrapper).attributes()).toMatchObject({ 'data-page': '1', 'data-scale': '50' })
    expect(text(wrapper, '.sv-counter')).toBe('1 / 3')
    // The toolkit is told once, at its creation, to leave the music font out of its pages.
    expect(fake.state.options).toEqual([
      { smuflTextFont: 'none' },
      { scale: 50, pageWidth: 2100, pageHeight: 2970, adjustPageHeight: false, breaks: 'encoded' },
    ])
  })

  test('an empty text shows the empty line once creation has settled', async () => {
    const wrapper = await mountViewer('')
    expect(wrapper.text()).toBe('暂无乐谱数据')
    expect(fake.state.rendered).toEqual([])
  })

  test.each([
    ['zoomIn', '.sv-zoom-in', 6, [60, 70, 80, 90, 100, 100]],
    ['zoomOut', '.sv-zoom-out', 3, [40, 30, 30]],
  ])('%s from 50 renders at each step, also at the limit', async (_name, button, presses, scales) => {
    const wrapper = await mountViewer('score:2')
    fake.state.options = []
    const shown: string[] = []
    for (let i = 0; i < presses; i++) {
      await press(wrapper, button)
      shown.push(text(wrapper, '.sv-zoom'))
    }
    expect(fake.state.options.map((o) => o.scale)).toEqual(scales)
    expect(shown).toEqual(scales.map((s) => `${s}%`))
    expect(shownSvg(wrapper).attributes('data-scale')).toBe(String(scales.at(-1)))
  })

  test('pages forward and back within the score, and a new text starts at page 1 keeping the zoom', async () => {
    const wrapper = await mountViewer('score:3')
    expect(wrapper.find('.sv-prev').attributes('disabled')).toBeDefined()
    await press(wrapper, '.sv-next')
    await press(wrapper, '.sv-next')
    expect(text(wrapper, '.sv-counter')).toBe('3 / 3')
    expect(wrapper.find('.sv-next').attributes('disabled')).toBeDefined()
    await press(wrapper, '.sv-next')
    await press(wrapper, '.sv-prev')
    expect(fake.state.rendered).toEqual([1, 2, 3, 2])

    await press(wrapper, '.sv-next')
    await press(wrapper, '.sv-zoom-in')
    await press(wrapper, '.sv-zoom-in')
    await wrapper.setProps({ musicXml: 'score:4' })
    await engravingSettled()
    expect(shownSvg(wrapper).attributes()).toMatchObject({ 'data-page': '1', 'data-scale': '70' })
    expect(text(wrapper, '.sv-counter')).toBe('1 / 4')
  })

  test('a text is loaded once: a page turn only draws, a zoom step lays out again, a new text loads', async () => {
    const wrapper = await mountViewer('score:3')
    await press(wrapper, '.sv-next')
    await press(wrapper, '.sv-next')
    await press(wrapper, '.sv-prev')
    expect({ loads: fake.state.loads, relayouts: fake.state.relayouts }).toEqual({ loads: ['score:3'], relayouts: 0 })

    await press(wrapper, '.sv-zoom-in')
    await press(wrapper, '.sv-next')
    expect(shownSvg(wrapper).attributes()).toMatchObject({ 'data-page': '3', 'data-scale': '60' })
    // At the limit the options do not change, so neither does the layout.
    for (let i = 0; i < 6; i++) await press(wrapper, '.sv-zoom-in')
    expect({ loads: fake.state.loads, relayouts: fake.state.relayouts }).toEqual({ loads: ['score:3'], relayouts: 5 })
    expect(shownSvg(wrapper).attributes('data-scale')).toBe('100')

    await wrapper.setProps({ musicXml: 'score:4' })
    await engravingSettled()
    expect(fake.state.loads).toEqual(['score:3', 'score:4'])
    expect(shownSvg(wrapper).attributes()).toMatchObject({ 'data-page': '1', 'data-scale': '100' })
  })

  test('a viewer whose text another viewer replaced in the toolkit loads its own again', async () => {
    const first = await mountViewer('score:3')
    const second = await mountViewer('score:5')
    await press(first, '.sv-next')
    expect(text(first, '.sv-counter')).toBe('2 / 3')
    await press(second, '.sv-next')
    expect(text(second, '.sv-counter')).toBe('2 / 5')
    expect(fake.state.loads).toEqual(['score:3', 'score:5', 'score:3', 'score:5'])
  })

  test('pages asked for in quick succession: each is engraved, only the last one is drawn', async () => {
    const wrapper = await mountViewer('score:3')
    const canvas = wrapper.find('.sv-canvas').element
    const drawn: (string | null)[] = []
    new MutationObserver((records) => {
      for (const record of records)
        for (const node of record.addedNodes) drawn.push((node as Element).getAttribute('data-page'))
    }).observe(canvas, { childList: true })
    await wrapper.find('.sv-next').trigger('click')
    await wrapper.find('.sv-next').trigger('click')
    await engravingSettled()
    expect(fake.state.rendered).toEqual([1, 2, 3])
    expect(drawn).toEqual(['3'])
    expect(text(wrapper, '.sv-counter')).toBe('3 / 3')
  })

  test('a one-page score shows 1 / 1 with both page buttons disabled', async () => {
    const wrapper = await mountViewer('score:1')
    expect(text(wrapper, '.sv-counter')).toBe('1 / 1')
    expect(wrapper.find('.sv-prev').attributes('disabled')).toBeDefined()
    expect(wrapper.find('.sv-next').attributes('disabled')).toBeDefined()
  })

  test('two viewers share one toolkit, created and announced once', async () => {
    const first = await mountViewer('score:1')
    const second = await mountViewer('score:2')
    expect(shownSvg(first).exists()).toBe(true)
    expect(text(second, '.sv-counter')).toBe('1 / 2')
    expect(fake.state.createModule).toHaveBeenCalledTimes(1)
    expect(logs.filter((l) => l.startsWith('[verovio] 初始化完成, 版本:'))).toEqual([
      '[verovio] 初始化完成, 版本: 6.3.0-fake',
    ])
  })

  test('a failed creation is shown in every later viewer without a new attempt, whatever text comes', async () => {
    fake.state.createModule.mockRejectedValue(new TypeError('wasm refused'))
    const first = await mountViewer('score:1')
    const second = await mountViewer('score:2')
    for (const wrapper of [first, second]) {
      expect(text(wrapper, '.sv-error')).toBe('Verovio 加载失败: TypeError: wasm refused')
    }
    await second.setProps({ musicXml: 'score:3' })
    await engravingSettled()
    expect(text(second, '.sv-error')).toBe('Verovio 加载失败: TypeError: wasm refused')
    expect(fake.state.createModule).toHaveBeenCalledTimes(1)
  })

  test('a text the toolkit cannot load shows the empty-result error with page count 0', async () => {
    const wrapper = await mountViewer('<not-music/>')
    expect(text(wrapper, '.sv-error')).toBe('渲染结果为空 (页数: 0)，MusicXML 可能格式不正确')
    expect(wrapper.find('.sv-toolbar').exists()).toBe(false)
    expect(logs).toContain('[ScoreViewer] SVG 为空, pages: 0 xml 前500字符: <not-music/>')
  })

  test('a toolkit failure during a render shows the render error', async () => {
    fake.state.renderError = new RangeError('out of memory')
    const wrapper = await mountViewer('score:1')
    expect(text(wrapper, '.sv-error')).toBe('渲染失败: RangeError: out of memory')
    expect(logs).toContain('[ScoreViewer] 渲染异常: RangeError: out of memory')
  })

  test('a viewer that goes away takes its drawn page with it, whatever still points at the area', async () => {
    const wrapper = await mountViewer('score:2')
    const canvas = wrapper.find('.sv-canvas').element
    expect(canvas.querySelector('svg')).not.toBeNull()
    wrapper.unmount()
    expect(canvas.childNodes).toHaveLength(0)
  })

  test('a new text clears a shown render error and renders', async () => {
    const wrapper = await mountViewer('<not-music/>')
    expect(wrapper.find('.sv-error').exists()).toBe(true)
    await wrapper.setProps({ musicXml: 'score:2' })
    await engravingSettled()
    expect(wrapper.find('.sv-error').exists()).toBe(false)
    expect(shownSvg(wrapper).attributes('data-page')).toBe('1')
    expect(text(wrapper, '.sv-counter')).toBe('1 / 2')
  })
})
