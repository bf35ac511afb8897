// The main road across the views as a user walks it: the real recognize, result and history views
// under one router and one store, the real history store over an in-memory file system, and the
// recognition program answering for the files it was given.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import { defineComponent, h } from 'vue'
import { RouterView, type Router } from 'vue-router'
import type { PageItem, RecognitionResult } from '../types'

const fake = await vi.hoisted(() => import('../services/history.fixture'))
vi.mock('../platform/fs', () => fake.fsModule)
vi.mock('../platform/path', () => fake.pathModule)
vi.mock('../platform/dialog', () => ({ ...fake.dialogModule, open: vi.fn() }))
vi.mock('../platform/shell', () => ({ ...fake.shellModule, open: vi.fn(async () => {}) }))
vi.mock('../platform/core', () => ({ convertFileSrc: (p: string) => `asset://localhost/${encodeURIComponent(p)}` }))
vi.mock('../components/ScoreViewer.vue', async () => {
  const { defineComponent, h } = await import('vue')
  return {
    default: defineComponent({
      props: { musicXml: String },
      setup: (props) => () => h('div', { class: 'score-viewer-stub' }, props.musicXml),
    }),
  }
})
vi.mock('../services/sidecar', async () => (await import('../testing/sidecar')).fakeSidecarModule())
vi.mock('../stores/auth', () => ({ useAuthStore: () => ({ isLoggedIn: true, token: 't', user: null }) }))

import RecognizeView from './RecognizeView.vue'
import ResultView from './ResultView.vue'
import HistoryView from './HistoryView.vue'
import { open as openDialog } from '../platform/dialog'
import { sidecar } from '../services/sidecar'
import { useRecognitionStore } from '../stores/recognition'
import { stubRouter } from '../testing/router'

const { APP_DATA, HISTORY_FILE, memory } = fake

// A picked file "/scans/<name>.png" becomes one page, recognised as the score "<score><names></score>".
const pageOf = (path: string): PageItem => {
  const name = path.slice(path.lastIndexOf('/') + 1, path.lastIndexOf('.'))
  return { id: `p-${name}`, originalPath: path, imagePath: `/cache/${name}.png`, thumbnail: `data:image/png;base64,${btoa(name)}` }
}
const scoreOf = (imagePaths: string[]): RecognitionResult => {
  const names = imagePaths.map((p) => p.slice(p.lastIndexOf('/') + 1, -'.png'.length)).join('+')
  return { xml_content: `<score>${names}</score>`, num_pages: imagePaths.length, title: names, composer: '', num_systems: 1, num_measures: 4, elapsed_sec: 1 }
}

let pinia: Pinia
let router: Router
let app: VueWrapper

async function settle(): Promise<void> {
  for (let i = 0; i < 40; i++) await new Promise((r) => setTimeout(r, 0))
}
async function go(path: string): Promise<void> {
  await router.push(path)
  await settle()
}
async function clickOn(selector: string): Promise<void> {
  await app.find(selector).trigger('click')
  await settle()
}
/** Picks the files in the open dialog through the control `selector`, or through the open shortcut. */
async function pick(selector: string | 'shortcut', ...names: string[]): Promise<void> {
  vi.mocked(openDialog).mockResolvedValueOnce(names.map((n) => `/scans/${n}.png`))
  if (selector === 'shortcut') window.dispatchEvent(new Event('shortcut:openFiles'))
  else await app.find(selector).trigger('click')
  await settle()
}
/** The next recognition answers only when told to. */
function heldRecognition(): (ok?: boolean) => Promise<void> {
  let answer!: (ok: boolean) => void
  vi.mocked(sidecar.recognize).mockImplementationOnce(
    (paths) => new Promise((resolve, reject) => (answer = (ok) => (ok ? resolve(scoreOf(paths)) : reject('sidecar 进程已退出')))),
  )
  return async (ok = true) => {
    answer(ok)
    await settle()
  }
}

const view = () => app.find('[class$="-view"]').classes()[0]
const banner = () => app.find('.previous-result')
const startButton = () => app.find('.btn-start')
const score = () => app.find('.result-view .score-viewer-stub')
const strip = () => app.findAll('.page-strip img').map((img) => atob(img.attributes('src')!.split(',')[1]!))
const stored = () => JSON.parse(fake.text(HISTORY_FILE) ?? '[]') as { id: string; title?: string; musicXmlPath?: string }[]

beforeEach(async () => {
  fake.resetMemory()
  // The history store finds "db" once per page life, which outlives this test's memory.
  memory.dirs.add(`${APP_DATA}/db`)
  vi.mocked(sidecar.prepareFiles).mockReset().mockImplementation(async (paths) => paths.map(pageOf))
  vi.mocked(sidecar.recognize).mockReset().mockImplementation(async (paths) => scoreOf(paths))
  vi.mocked(openDialog).mockReset()
  for (const level of ['log', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {})
  pinia = createPinia()
  setActivePinia(pinia)
  router = stubRouter({ recognize: RecognizeView, result: ResultView, history: HistoryView })
  await router.push('/recognize')
  app = mount(defineComponent({ render: () => h(RouterView) }), { global: { plugins: [pinia, router] }, attachTo: document.body })
  await settle()
})

afterEach(() => {
  app.unmount()
  vi.restoreAllMocks()
})

describe('the main road', () => {
  test('run → history → a new pick: the start button, then the new score, and saving saves it', async () => {
    await pick('.empty-state button', 'ode')
    await clickOn('.btn-start')
    expect(score().text()).toBe('<score>ode</score>')
    await go('/history')
    expect(app.findAll('.history-view .card')).toHaveLength(1)
    await go('/recognize')
    // That run's own pages and result: the banner is right here.
    expect(banner().text()).toContain('ode · 1 页')

    await pick('shortcut', 'twinkle')
    expect(banner().exists()).toBe(false)
    expect(startButton().text()).toBe('开始识别（1 页）')
    await clickOn('.btn-start')
    expect(sidecar.recognize).toHaveBeenLastCalledWith(['/cache/twinkle.png'])
    expect(score().text()).toBe('<score>twinkle</score>')
    expect(strip()).toEqual(['twinkle'])
    memory.dirs.add('/out')
    memory.saveAnswers.push('/out/saved.musicxml')
    await clickOn('.btn-save')
    expect(fake.text('/out/saved.musicxml')).toBe('<score>twinkle</score>')
  })

  test('a history record → 识别 → a pick: the start button, then the new score', async () => {
    await pick('.empty-state button', 'old')
    await clickOn('.btn-start')
    await go('/history')
    await clickOn('.history-view .card')
    expect(view()).toBe('result-view')
    expect(score().text()).toBe('<score>old</score>')
    expect(strip()).toEqual([])

    await go('/recognize')
    await pick('.empty-state button', 'new')
    expect(banner().exists()).toBe(false)
    expect(startButton().text()).toBe('开始识别（1 页）')
    await clickOn('.btn-start')
    expect(score().text()).toBe('<score>new</score>')
    expect(strip()).toEqual(['new'])
  })

  test('run → "← 返回" mid-run → a pick: the start button; the late result lands nowhere but the history', async () => {
    await pick('.empty-state button', 'first')
    const answer = heldRecognition()
    await clickOn('.btn-start')
    expect(app.find('.progress-bar').exists()).toBe(true)
    await clickOn('.result-view .header button')
    await pick('.empty-state button', 'second')
    expect(startButton().text()).toBe('开始识别（1 页）')

    await answer()
    expect(banner().exists()).toBe(false)
    expect(useRecognitionStore().result).toBeNull()
    expect(startButton().text()).toBe('开始识别（1 页）')
    expect(stored().map((r) => r.title)).toEqual(['first'])

    await clickOn('.btn-start')
    expect(score().text()).toBe('<score>second</score>')
  })

  test('a record without a score shows only itself, and a further page leads to its run\'s first page', async () => {
    await pick('.empty-state button', 'one', 'two')
    await clickOn('.btn-start')
    const [second, first] = stored()
    await go('/recognize')
    // Pages waiting in the store belong to no record.
    await pick('shortcut', 'waiting')
    await go('/history')
    await clickOn(`.history-view .card[data-id="${second!.id}"]`)
    expect(strip()).toEqual([])
    expect(app.find('.result-view .result').exists()).toBe(false)
    expect(app.find('.scoreless-note').text()).toContain('乐谱保存在该次识别的第 1 页')

    await clickOn('.btn-first-page')
    expect(router.currentRoute.value.query.historyId).toBe(first!.id)
    expect(score().text()).toBe('<score>one+two</score>')
    await clickOn('.result-view .header button')
    expect(view()).toBe('history-view')
  })

  test('a failed run → "返回重试" → the same pages start again', async () => {
    await pick('.empty-state button', 'A', 'B')
    const answer = heldRecognition()
    await clickOn('.btn-start')
    await answer(false)
    expect(app.find('.error-text').text()).toBe('识别失败: sidecar 进程已退出')
    await clickOn('.error-box button')
    expect(view()).toBe('recognize-view')
    expect(startButton().text()).toBe('开始识别（2 页）')
    await clickOn('.btn-start')
    expect(sidecar.recognize).toHaveBeenLastCalledWith(['/cache/A.png', '/cache/B.png'])
    expect(score().text()).toBe('<score>A+B</score>')
    expect(stored().map((r) => (r.musicXmlPath ? `${r.title} score` : r.title ?? 'failed'))).toEqual([
      'A+B',
      'A+B score',
      'failed',
      'failed',
    ])
  })
})
