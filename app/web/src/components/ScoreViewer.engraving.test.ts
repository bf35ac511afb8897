// The viewer on the real toolkit, compiled from its WebAssembly binary: what it draws after page
// turns and zoom steps is what a fresh load draws, and text in the score stays text.
import { beforeAll, describe, expect, test, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import createVerovioModule from 'verovio/wasm'
import { VerovioToolkit } from 'verovio/esm'
import ScoreViewer from './ScoreViewer.vue'
import { initVerovio, verovioToolkit } from '../services/verovio'
import { engravingSettled, press } from '../testing/engraving'
import { scoreXml } from '../testing/scores.mjs'

// The engraving worker's requests are answered on this thread, by the same functions.
vi.mock('../services/engraverPort', () => import('../testing/inProcessEngraver'))

// 3 pages of 24 measures.
const SCORE = scoreXml(60)
const PAGE = { pageWidth: 2100, pageHeight: 2970, adjustPageHeight: false, breaks: 'encoded' }

// Element ids are random: both toolkits load with the same seed, and what a layout adds (pages
// and systems) is numbered in order of appearance.
const SEED = 7
function withNumberedIds(svg: string): string {
  const ids = [...new Set([...svg.matchAll(/ id="([^"]+)"/g)].map((m) => m[1]))]
  const numbers = new Map(ids.map((id, i) => [id, `id${i}`]))
  const longestFirst = [...ids].sort((a, b) => b.length - a.length)
  return svg.replace(new RegExp(longestFirst.join('|'), 'g'), (id) => numbers.get(id)!)
}

let fresh: VerovioToolkit

// The markup the viewer put into its drawing area last. It is compared as text: the test DOM's
// HTML parser drops everything after an SVG <style> element, which a web view does not.
const drawnSvgs = () => vi.mocked(verovioToolkit!.renderToSVG).mock.results.map((r) => r.value as string)

async function mountViewer(musicXml: string): Promise<VueWrapper> {
  const wrapper = mount(ScoreViewer, { props: { musicXml }, attachTo: document.body })
  await engravingSettled()
  return wrapper
}

const shownSvg = (w: VueWrapper) => w.find('.sv-canvas > svg')

beforeAll(async () => {
  // The toolkit binds the console when it is created; keep its chatter out of the report.
  for (const level of ['log', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {})
  await initVerovio()
  vi.spyOn(verovioToolkit!, 'renderToSVG')
  // A second toolkit on a module of its own: the reference for what a fresh load draws.
  fresh = new VerovioToolkit(await createVerovioModule())
}, 60_000)

describe('ScoreViewer on the real toolkit', () => {
  test('pages after turns and zoom steps equal a fresh load of the page at that scale, from one load', async () => {
    const loadData = vi.spyOn(verovioToolkit!, 'loadData')
    verovioToolkit!.resetXmlIdSeed(SEED)
    const wrapper = await mountViewer(SCORE)
    const steps = ['', '.sv-next', '.sv-next', '.sv-zoom-in', '.sv-prev', '.sv-zoom-out', '.sv-zoom-out', '.sv-zoom-out', '.sv-next']
    const shown: { page: number; scale: number; svg: string }[] = []
    for (const button of steps) {
      if (button) await press(wrapper, button)
      const [page] = wrapper.find('.sv-counter').text().split(' / ').map(Number)
      shown.push({ page, scale: parseInt(wrapper.find('.sv-zoom').text()), svg: drawnSvgs().at(-1)! })
    }
    expect(shown.map(({ page, scale }) => `${page}@${scale}`)).toEqual(
      ['1@50', '2@50', '3@50', '3@60', '2@60', '2@50', '2@40', '2@30', '3@30'])
    expect(loadData).toHaveBeenCalledTimes(1)
    for (const { page, scale, svg } of shown) {
      fresh.setOptions({ smuflTextFont: 'none', scale, ...PAGE })
      fresh.resetXmlIdSeed(SEED)
      fresh.loadData(SCORE)
      expect(withNumberedIds(svg), `page ${page} at ${scale} %`).toBe(withNumberedIds(fresh.renderToSVG(page, false)))
    }
    wrapper.unmount()
  })

  test('the drawn size follows the zoom at the page\'s proportions', async () => {
    const wrapper = await mountViewer(SCORE)
    const size = () => [shownSvg(wrapper).attributes('width'), shownSvg(wrapper).attributes('height')]
    expect(size()).toEqual(['1050px', '1485px'])
    for (let i = 0; i < 5; i++) await press(wrapper, '.sv-zoom-in')
    expect(size()).toEqual(['2100px', '2970px'])
    for (let i = 0; i < 7; i++) await press(wrapper, '.sv-zoom-out')
    expect(size()).toEqual(['630px', '891px'])
    wrapper.unmount()
  })

  test('markup in the title, words and lyrics is drawn as text, runs nothing, and no font comes inline', async () => {
    const win = window as unknown as { pwned?: number }
    const wrapper = await mountViewer(scoreXml(4, {
      title: '&lt;script&gt;window.pwned = 1&lt;/script&gt;',
      words: '&lt;img src=x onerror="window.pwned = 2"&gt;',
      lyric: '&amp;lt;b&amp;gt;',
    }))
    expect(shownSvg(wrapper).exists()).toBe(true)
    const markup = drawnSvgs().at(-1)!
    // Parsed strictly: markup that the toolkit let through would come out as elements here.
    const svg = new DOMParser().parseFromString(markup, 'image/svg+xml')
    expect(svg.querySelector('parsererror')).toBeNull()
    const texts = [...svg.querySelectorAll('tspan')].map((t) => t.textContent)
    expect(texts).toContain('<script>window.pwned = 1</script>')
    expect(texts).toContain('<img src=x onerror="window.pwned = 2">')
    expect(texts).toContain('&lt;b&gt;')
    expect(svg.querySelectorAll('script, img, foreignObject')).toHaveLength(0)
    expect(wrapper.findAll('.sv-canvas script, .sv-canvas img')).toHaveLength(0)
    await flushPromises()
    expect(win.pwned).toBeUndefined()
    expect(markup).not.toContain('@font-face')
    expect(markup).not.toContain('data:')
    wrapper.unmount()
  })
})
