import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import type { LocationQueryRaw, Router } from 'vue-router'
import type { PageItem, RecognitionResult } from '../types'
import type { HistoryRecord } from '../services/history'

vi.mock('../components/ScoreViewer.vue', async () => {
  const { defineComponent, h } = await import('vue')
  return {
    default: defineComponent({
      name: 'ScoreViewer',
      props: { musicXml: String },
      setup: (props) => () => h('div', { class: 'score-viewer-stub' }, props.musicXml),
    }),
  }
})
vi.mock('../services/sidecar', async () => (await import('../testing/sidecar')).fakeSidecarModule())
vi.mock('../services/history', () => ({ saveRecognitionRecords: vi.fn(), listHistory: vi.fn() }))
vi.mock('../platform/dialog', () => ({ save: vi.fn(), open: vi.fn(), message: vi.fn() }))
vi.mock('../platform/path', () => ({
  appDataDir: vi.fn(async () => '/data'),
  tempDir: vi.fn(async () => '/tmp'),
  join: vi.fn(async (...parts: string[]) => parts.join('/')),
}))
// A small in-memory file system behind the plug-in's page interface.
const disk = vi.hoisted(() => ({ files: new Map<string, string | Uint8Array>(), dirs: new Set<string>() }))
vi.mock('../platform/fs', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../platform/fs')>()),
  exists: vi.fn(async (path: string) => disk.dirs.has(path) || disk.files.has(path)),
  mkdir: vi.fn(async (path: string) => void disk.dirs.add(path)),
  readTextFile: vi.fn(async (path: string) => {
    const content = disk.files.get(path)
    if (typeof content !== 'string') throw new Error(`no such file: ${path}`)
    return content
  }),
  writeTextFile: vi.fn(async (path: string, text: string, options?: { baseDir?: number }) => {
    disk.files.set(options?.baseDir === 12 ? `/tmp/${path}` : path, text)
  }),
  writeFile: vi.fn(async (path: string, bytes: Uint8Array) => void disk.files.set(path, bytes)),
}))

import ResultView from './ResultView.vue'
import { sidecar } from '../services/sidecar'
import { listHistory, saveRecognitionRecords } from '../services/history'
import { save } from '../platform/dialog'
import { readTextFile, writeTextFile } from '../platform/fs'
import { useRecognitionStore } from '../stores/recognition'
import { stubRouter } from '../testing/router'

const recognize = vi.mocked(sidecar.recognize)
const openInApp = vi.mocked(sidecar.openInApp)
const saveRecords = vi.mocked(saveRecognitionRecords)
const saveDialog = vi.mocked(save)

const b64 = (bytes: number[]) => btoa(String.fromCharCode(...bytes))
const PNG = [0x89, 0x50, 0x4e, 0x47, 1, 2]
const JPEG = [0xff, 0xd8, 0xff, 0xe0, 0, 0x10]
const page = (id: string, thumbnail = `data:image/png;base64,${b64([...PNG, id.charCodeAt(0)])}`): PageItem => ({
  id,
  originalPath: `/scans/${id}.pdf`,
  imagePath: `/work/${id}.png`,
  thumbnail,
  preview: thumbnail,
})
const result: RecognitionResult = {
  xml_content: '<score-partwise>♪</score-partwise>',
  num_pages: 3,
  title: '小夜曲',
  composer: '佚名',
  num_systems: 4,
  num_measures: 32,
  elapsed_sec: 99,
}
const SUCCESS_KEYS = ['id', 'createdAt', 'imagePath', 'thumbnailPath', 'status', 'title', 'composer', 'systemCount', 'measureCount']
const FAILED_KEYS = ['id', 'createdAt', 'imagePath', 'thumbnailPath', 'status', 'errorMessage', 'duration']

let pinia: Pinia
let router: Router
let wrapper: VueWrapper | undefined
let uuids: number
/** What the history file would hold: each saved record goes to the front. */
let historyList: HistoryRecord[]

const store = () => useRecognitionStore()
const records = () => saveRecords.mock.calls.flatMap(([batch]) => batch)

async function mountView(pages: PageItem[], query?: LocationQueryRaw): Promise<VueWrapper> {
  store().addPages(pages)
  await router.push({ name: 'result', query })
  wrapper = mount(ResultView, { global: { plugins: [pinia, router] } })
  await flushPromises()
  return wrapper
}

/** A recognition that answers when told to, 2345 ms after it was sent. */
function pendingRecognition() {
  let settle!: (ok: boolean, value: unknown) => void
  recognize.mockImplementationOnce(
    () =>
      new Promise((resolve, reject) => {
        settle = (ok, value) => {
          vi.setSystemTime(Date.now() + 2345)
          ok ? resolve(value as RecognitionResult) : reject(value)
        }
      }),
  )
  return async (ok: boolean, value: unknown) => {
    settle(ok, value)
    await flushPromises()
  }
}

beforeEach(async () => {
  vi.clearAllMocks()
  vi.useFakeTimers({ toFake: ['Date'] })
  vi.setSystemTime(1_700_000_000_000)
  pinia = createPinia()
  setActivePinia(pinia)
  router = stubRouter()
  await router.push('/recognize')
  disk.files.clear()
  disk.dirs.clear()
  uuids = 0
  vi.spyOn(crypto, 'randomUUID').mockImplementation(() => `uuid-${++uuids}` as `${string}-${string}-${string}-${string}-${string}`)
  historyList = []
  saveRecords.mockReset().mockImplementation(async (batch) => void historyList.unshift(...[...batch].reverse()))
  vi.mocked(listHistory).mockReset()
  recognize.mockReset()
  openInApp.mockReset()
  saveDialog.mockReset()
  vi.spyOn(console, 'log').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  vi.useRealTimers()
  vi.restoreAllMocks()
})

describe('a live run', () => {
  test('a three-page success writes the score, the thumbnails and one record per page', async () => {
    const answer = pendingRecognition()
    const w = await mountView([page('A'), page('B'), page('C', 'asset://localhost/C.png')])
    expect(recognize).toHaveBeenCalledWith(['/work/A.png', '/work/B.png', '/work/C.png'])
    expect(store().recognizing).toBe(true)
    expect(w.find('.progress-label').text()).toBe('识别中…')

    // Saving holds the run open: no result section until the records are written, all in one call.
    let releaseSave!: () => void
    saveRecords.mockImplementationOnce(
      (batch) => new Promise<void>((resolve) => (releaseSave = () => resolve(void historyList.unshift(...[...batch].reverse())))),
    )
    await answer(true, result)
    expect(store().recognizing).toBe(true)
    expect(w.find('.result').exists()).toBe(false)
    expect(saveRecords).toHaveBeenCalledTimes(1)
    releaseSave()
    await flushPromises()
    expect(store().recognizing).toBe(false)

    const [first, second, third] = records()
    expect(Object.keys(first!)).toEqual([...SUCCESS_KEYS.slice(0, 4), 'musicXmlPath', ...SUCCESS_KEYS.slice(4), 'duration'])
    expect(Object.keys(second!)).toEqual(SUCCESS_KEYS)
    expect(Object.keys(third!)).toEqual(SUCCESS_KEYS)
    expect(first).toMatchObject({
      id: 'uuid-1',
      imagePath: '/work/A.png',
      thumbnailPath: '/data/history/uuid-1_thumb.png',
      musicXmlPath: '/data/history/uuid-1.musicxml',
      status: 'success',
      title: '小夜曲',
      composer: '佚名',
      systemCount: 4,
      measureCount: 32,
      // The view's own clock, not the program's elapsed_sec.
      duration: 2.345,
    })
    expect(second).toMatchObject({ id: 'uuid-2', imagePath: '/work/B.png', thumbnailPath: '/data/history/uuid-2_thumb.png' })
    expect(third).toMatchObject({ id: 'uuid-3', imagePath: '/work/C.png', thumbnailPath: 'asset://localhost/C.png' })
    expect(records().every((r) => r.createdAt === 1_700_000_002_345)).toBe(true)
    expect(historyList.map((r) => r.imagePath)).toEqual(['/work/C.png', '/work/B.png', '/work/A.png'])

    expect([...disk.files.keys()].sort()).toEqual([
      '/data/history/uuid-1.musicxml',
      '/data/history/uuid-1_thumb.png',
      '/data/history/uuid-2_thumb.png',
    ])
    expect(disk.files.get('/data/history/uuid-1.musicxml')).toBe(result.xml_content)
    expect(disk.files.get('/data/history/uuid-2_thumb.png')).toEqual(new Uint8Array([...PNG, 66]))
    expect(disk.dirs.has('/data/history')).toBe(true)

    expect(w.find('.meta').text()).toBe('标题小夜曲作曲家佚名行数4小节数32耗时99s')
    expect(w.find('.score-viewer-stub').text()).toBe(result.xml_content)
  })

  test('a failed run shows the error and writes one failed record per page, no score', async () => {
    recognize.mockRejectedValueOnce(new Error('引擎未就绪，请先初始化'))
    const w = await mountView([page('A'), page('B', 'https://example.test/B.png'), page('C')])
    expect(w.find('.error-text').text()).toBe('识别失败: Error: 引擎未就绪，请先初始化')
    expect(w.find('.error-box button').text()).toBe('返回重试')
    expect(w.find('.result').exists()).toBe(false)
    expect(store().recognizing).toBe(false)
    expect(records()).toHaveLength(3)
    for (const record of records()) {
      expect(Object.keys(record)).toEqual(FAILED_KEYS)
      expect(record).toMatchObject({ status: 'failed', errorMessage: 'Error: 引擎未就绪，请先初始化', duration: 0 })
    }
    expect(records().map((r) => r.id)).toEqual(['uuid-1', 'uuid-2', 'uuid-3'])
    expect(records()[1]!.thumbnailPath).toBe('https://example.test/B.png')
    expect([...disk.files.keys()].sort()).toEqual(['/data/history/uuid-1_thumb.png', '/data/history/uuid-3_thumb.png'])
  })

  test.each([
    { name: 'a JPEG payload', thumbnail: `data:image/jpeg;base64,${b64(JPEG)}`, bytes: JPEG },
    { name: 'only up to the next comma', thumbnail: `data:image/png;base64,${b64(PNG)},${b64(JPEG)}`, bytes: PNG },
  ])('thumbnail file from $name is "<id>_thumb.png"', async ({ thumbnail, bytes }) => {
    recognize.mockResolvedValueOnce(result)
    await mountView([page('A', thumbnail)])
    expect(records()[0]!.thumbnailPath).toBe('/data/history/uuid-1_thumb.png')
    expect(disk.files.get('/data/history/uuid-1_thumb.png')).toEqual(new Uint8Array(bytes))
  })

  test('a thumbnail that is not Base64 stops the history but not the result', async () => {
    recognize.mockResolvedValueOnce(result)
    const w = await mountView([page('A'), page('B', 'data:image/png;base64,@@@@'), page('C')])
    expect(records().map((r) => r.id)).toEqual(['uuid-1'])
    expect(console.error).toHaveBeenCalledWith('[ResultView] Failed to save history:', expect.anything())
    expect(w.find('.result').exists()).toBe(true)
    expect(store().recognizing).toBe(false)
  })

  test.each([
    { outcome: 'success', ok: true, value: result, status: 'success' },
    { outcome: 'failure', ok: false, value: '命令 recognize 超时 (30000ms)', status: 'failed' },
  ])('"← 返回" mid-run still records every page of the run ($outcome)', async ({ ok, value, status }) => {
    const answer = pendingRecognition()
    const w = await mountView([page('A'), page('B'), page('C')])
    await w.find('.header button').trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.name).toBe('recognize')
    expect(store().pages).toEqual([])
    await answer(ok, value)
    expect(records().map((r) => [r.imagePath, r.status])).toEqual([
      ['/work/A.png', status],
      ['/work/B.png', status],
      ['/work/C.png', status],
    ])
    if (ok) expect(records()[0]!.musicXmlPath).toBe('/data/history/uuid-1.musicxml')
    else expect(records()[0]!.errorMessage).toBe('命令 recognize 超时 (30000ms)')
    // The abandoned run leaves the store to whatever came after it.
    expect(store().result).toBeNull()
    expect(store().recognizing).toBe(false)
  })

  test('a run whose pages changed after it left puts nothing into the store', async () => {
    const answer = pendingRecognition()
    const w = await mountView([page('A')])
    // Left through the sidebar: the pages stay, and a further pick joins them.
    w.unmount()
    wrapper = undefined
    store().addPages([page('N')])
    await answer(true, result)
    expect(store().result).toBeNull()
    expect(records().map((r) => r.imagePath)).toEqual(['/work/A.png'])
  })

  test('"返回重试" after a failed run keeps the pages for another start; "← 返回" empties the store', async () => {
    for (const [button, pages] of [['.error-box button', 'AB'], ['.header button', '']] as const) {
      recognize.mockRejectedValueOnce('sidecar 进程已退出')
      const w = await mountView([page('A'), page('B')])
      expect(w.find('.error-text').text()).toBe('识别失败: sidecar 进程已退出')
      await w.find(button).trigger('click')
      await flushPromises()
      expect(router.currentRoute.value.name).toBe('recognize')
      expect(store().pages.map((p) => p.id).join('')).toBe(pages)
      expect(store().result).toBeNull()
      expect(store().recognizing).toBe(false)
      w.unmount()
      store().clearAll()
    }
  })

  test('with no pages the route is replaced by "recognize"; with a held result nothing runs', async () => {
    const replace = vi.spyOn(router, 'replace')
    await mountView([])
    expect(replace).toHaveBeenCalledWith({ name: 'recognize' })
    expect(router.currentRoute.value.name).toBe('recognize')
    wrapper!.unmount()

    store().setResult(result)
    const w = await mountView([page('A')])
    expect(recognize).not.toHaveBeenCalled()
    expect(w.find('.meta-title').text()).toBe('小夜曲')
  })
})

describe('history mode', () => {
  const rec = (id: string, extra: Partial<HistoryRecord> = {}): HistoryRecord => ({
    id,
    createdAt: 1,
    imagePath: `/work/${id}.png`,
    thumbnailPath: '',
    status: 'success',
    title: '小夜曲',
    composer: '佚名',
    systemCount: 4,
    measureCount: 32,
    ...extra,
  })

  test('shows only the record: the stored score and its metadata, no pages or result of an earlier run', async () => {
    disk.files.set('/data/history/h1.musicxml', '<score/>')
    vi.mocked(listHistory).mockResolvedValue([
      { id: 'other', createdAt: 1, imagePath: '', thumbnailPath: '', status: 'success', title: 'x' },
      { id: 'h1', createdAt: 1, imagePath: '', thumbnailPath: '', status: 'success', composer: '', systemCount: 3, duration: 12.345 },
    ])
    store().setResult(result)
    const w = await mountView([page('A')], { historyId: 'h1', musicXmlPath: '/data/history/h1.musicxml', imagePath: '/x' })
    expect(listHistory).toHaveBeenCalledWith(1000)
    expect(recognize).not.toHaveBeenCalled()
    expect(store().result).toEqual({
      xml_content: '<score/>',
      num_pages: 1,
      title: '',
      composer: '',
      num_systems: 3,
      num_measures: 0,
      elapsed_sec: 12.345,
    })
    expect(w.find('.meta').text()).toBe('标题(未识别)作曲家(未识别)行数3小节数0耗时12.345s')
    expect(w.find('.page-strip').exists()).toBe(false)
    expect(store().pages).toEqual([])
    await w.find('.header button').trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.name).toBe('history')
  })

  test('a stored score that cannot be read shows the error and no result of an earlier run', async () => {
    store().setResult(result)
    const w = await mountView([page('A')], { historyId: 'h3', musicXmlPath: '/data/history/gone.musicxml' })
    expect(w.find('.error-text').text()).toBe('加载历史记录失败: Error: no such file: /data/history/gone.musicxml')
    expect(store().result).toBeNull()
    expect(w.find('.result').exists()).toBe(false)
    expect(w.find('.page-strip').exists()).toBe(false)
  })

  test('damaged fields of the list read as absent ones', async () => {
    disk.files.set('/data/history/h1.musicxml', '<score/>')
    vi.mocked(listHistory).mockResolvedValue([
      null,
      { id: 'h1', title: 7, composer: '佚名', systemCount: '3', measureCount: 8, duration: 'long' },
    ] as unknown as HistoryRecord[])
    const w = await mountView([], { historyId: 'h1', musicXmlPath: '/data/history/h1.musicxml' })
    expect(w.find('.error-box').exists()).toBe(false)
    expect(w.find('.meta').text()).toBe('标题(未识别)作曲家佚名行数0小节数8耗时0s')
  })

  // A run of three pages is stored last page first: C, B, then A with the score.
  const run = [rec('C'), rec('B'), rec('A', { musicXmlPath: '/data/history/A.musicxml', duration: 2.5 })]
  test.each([
    {
      name: 'a failed record: its status and error',
      list: [rec('F', { status: 'failed', title: undefined, errorMessage: 'sidecar 进程已退出', duration: 1 })],
      id: 'F',
      shows: '状态识别失败错误信息sidecar 进程已退出此页没有单独的乐谱。',
      link: false,
    },
    { name: 'a further page of a run: a link to its first page', list: run, id: 'C', shows: '状态识别成功标题小夜曲作曲家佚名此页没有单独的乐谱：它属于一次多页识别，乐谱保存在该次识别的第 1 页。查看第 1 页的乐谱', link: true },
    {
      name: 'a further page whose first page is gone',
      list: [rec('C'), rec('B'), rec('X', { title: '别的', musicXmlPath: '/data/history/X.musicxml' })],
      id: 'B',
      shows: '状态识别成功标题小夜曲作曲家佚名此页没有单独的乐谱。',
      link: false,
    },
    { name: 'a record no longer listed', list: run, id: 'gone', shows: '找不到这条历史记录，它可能已被删除。', link: false },
  ])('without a score, $name', async ({ list, id, shows, link }) => {
    vi.mocked(listHistory).mockResolvedValue(list)
    store().setResult(result)
    const w = await mountView([page('P')], { historyId: id, musicXmlPath: '' })
    expect(readTextFile).not.toHaveBeenCalled()
    expect(w.find('.error-box').exists()).toBe(false)
    expect(w.find('.result').exists()).toBe(false)
    expect(w.find('.page-strip').exists()).toBe(false)
    expect(w.find('.scoreless').text().replace(/\s+/g, '')).toBe(shows.replace(/\s+/g, ''))
    expect(w.find('.btn-first-page').exists()).toBe(link)
  })

  test("a further page's link opens its run's first page with the score, and back leads to the history", async () => {
    disk.files.set('/data/history/A.musicxml', '<score>A</score>')
    vi.mocked(listHistory).mockResolvedValue(run)
    const w = await mountView([], { historyId: 'B', musicXmlPath: '' })
    await w.find('.btn-first-page').trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.query).toEqual({ historyId: 'A', imagePath: '/work/A.png', musicXmlPath: '/data/history/A.musicxml' })
    expect(w.find('.scoreless').exists()).toBe(false)
    expect(w.find('.meta').text()).toBe('标题小夜曲作曲家佚名行数4小节数32耗时2.5s')
    expect(w.find('.score-viewer-stub').text()).toBe('<score>A</score>')
    await w.find('.header button').trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.name).toBe('history')
  })
})

describe('save and open', () => {
  async function shownResult(title: string) {
    store().setResult({ ...result, title })
    return mountView([page('A')])
  }

  test.each([
    { title: '', name: '乐谱.musicxml' },
    { title: '小夜曲', name: '小夜曲.musicxml' },
  ])('saving offers "$name" and writes the chosen path', async ({ title, name }) => {
    const w = await shownResult(title)
    saveDialog.mockResolvedValueOnce('/home/u/out.xml')
    await w.find('.btn-save').trigger('click')
    await flushPromises()
    expect(saveDialog).toHaveBeenCalledWith({
      filters: [{ name: 'MusicXML', extensions: ['musicxml', 'xml'] }],
      defaultPath: name,
    })
    expect(disk.files.get('/home/u/out.xml')).toBe(result.xml_content)
  })

  test('a cancelled save writes nothing; a refused write shows "保存失败: "', async () => {
    const w = await shownResult('')
    saveDialog.mockResolvedValueOnce(null)
    await w.find('.btn-save').trigger('click')
    await flushPromises()
    expect(writeTextFile).not.toHaveBeenCalled()
    expect(w.find('.error-box').exists()).toBe(false)

    saveDialog.mockResolvedValueOnce('/etc/x.musicxml')
    vi.mocked(writeTextFile).mockRejectedValueOnce('forbidden path: /etc/x.musicxml')
    await w.find('.btn-save').trigger('click')
    await flushPromises()
    expect(w.find('.error-text').text()).toBe('保存失败: forbidden path: /etc/x.musicxml')
    expect(w.find('.result').exists()).toBe(true)
  })

  test('opening in the editor writes the temporary file and asks the program to open it', async () => {
    const w = await shownResult('')
    const name = `omr_export_${Date.now()}.musicxml`
    await w.find('.btn-open').trigger('click')
    await flushPromises()
    expect(writeTextFile).toHaveBeenCalledWith(name, result.xml_content, { baseDir: 12 })
    expect(openInApp).toHaveBeenCalledWith(`/tmp/${name}`)
    expect(w.find('.error-box').exists()).toBe(false)

    openInApp.mockRejectedValueOnce('sidecar 未启动')
    await w.find('.btn-open').trigger('click')
    await flushPromises()
    expect(w.find('.error-text').text()).toBe('打开失败: sidecar 未启动')
    expect(disk.files.has(`/tmp/${name}`)).toBe(true)
  })

  test('both actions are off without a score', async () => {
    const w = await shownResult('')
    store().setResult({ ...result, xml_content: '' })
    await flushPromises()
    expect(w.find('.btn-save').attributes('disabled')).toBeDefined()
    expect(w.find('.btn-open').attributes('disabled')).toBeDefined()
    expect(w.find('.score-viewer-stub').exists()).toBe(false)
  })
})
