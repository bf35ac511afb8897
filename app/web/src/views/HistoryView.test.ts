import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import type { Router } from 'vue-router'
import type { HistoryRecord } from '../services/history'
import HistoryView from './HistoryView.vue'
import { stubRouter } from '../testing/router'

const fake = await vi.hoisted(() => import('../services/history.fixture'))
vi.mock('../platform/fs', () => fake.fsModule)
vi.mock('../platform/path', () => fake.pathModule)
vi.mock('../platform/dialog', () => fake.dialogModule)
vi.mock('../platform/shell', () => fake.shellModule)
vi.mock('../platform/core', () => ({ convertFileSrc: (p: string) => `asset://localhost/${encodeURIComponent(p)}` }))

const { APP_DATA, HISTORY_FILE, memory } = fake

const NOW = new Date(2025, 2, 7, 15, 30).getTime()
const HOUR = 3600_000
const XML = '<score-partwise version="4.0"/>'

function success(id: string, extra: Partial<HistoryRecord> = {}): HistoryRecord {
  return {
    id,
    createdAt: NOW - HOUR,
    imagePath: `/pages/${id}.png`,
    thumbnailPath: `${APP_DATA}/history/${id}_thumb.png`,
    musicXmlPath: `${APP_DATA}/history/${id}.musicxml`,
    status: 'success',
    title: 'Sonata',
    composer: 'Anon',
    systemCount: 4,
    measureCount: 32,
    duration: 12.345,
    ...extra,
  }
}

function seed(records: HistoryRecord[]): void {
  memory.dirs.add(`${APP_DATA}/db`)
  memory.dirs.add(`${APP_DATA}/history`)
  memory.files.set(HISTORY_FILE, JSON.stringify(records, null, 2))
  for (const r of records) if (r.musicXmlPath) memory.files.set(r.musicXmlPath, XML)
}

const storedIds = () => (JSON.parse(fake.text(HISTORY_FILE)!) as HistoryRecord[]).map((r) => r.id)

// The fakes yield a macrotask per call; a few rounds let every awaited chain finish.
async function settle(): Promise<void> {
  for (let i = 0; i < 30; i++) await new Promise((r) => setTimeout(r, 0))
}

let wrapper: VueWrapper
let router: Router

async function mountView(records?: HistoryRecord[]): Promise<VueWrapper> {
  if (records) seed(records)
  router = stubRouter({ history: HistoryView })
  await router.push('/history')
  wrapper = mount(HistoryView, { global: { plugins: [router] } })
  await settle()
  return wrapper
}

const buttons = () => wrapper.findAll('.header-actions button').map((b) => b.text())
const headerButton = (label: string) => wrapper.findAll('.header-actions button').find((b) => b.text() === label)!
const cards = () => wrapper.findAll('.card')
const card = (id: string) => wrapper.find(`.card[data-id="${id}"]`)
const selectedCards = () => cards().filter((c) => c.classes('selected')).map((c) => c.attributes('data-id'))
const messages = () => memory.dialogCalls.filter((c) => c.cmd === 'message').map((c) => c.args)

async function click(selector: string, within = wrapper.find('.history-view')): Promise<void> {
  await within.find(selector).trigger('click')
  await settle()
}

let alert: ReturnType<typeof vi.fn>
beforeEach(() => {
  fake.resetMemory()
  vi.useFakeTimers({ toFake: ['Date'] })
  vi.setSystemTime(NOW)
  alert = vi.fn()
  vi.stubGlobal('alert', alert)
  vi.spyOn(console, 'log').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => {
  wrapper?.unmount()
  vi.useRealTimers()
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

describe('HistoryView states', () => {
  it('shows the spinner first, then the empty state without header buttons', async () => {
    seed([])
    router = stubRouter()
    wrapper = mount(HistoryView, { global: { plugins: [router] } })
    expect(wrapper.find('.loading-state').text()).toBe('加载中...')
    await settle()
    expect(wrapper.find('.empty-state').text()).toContain('暂无识别记录')
    expect(wrapper.find('.empty-icon').text()).toBe('🎵')
    expect(buttons()).toEqual([])
    await click('.start-btn')
    expect(router.currentRoute.value.path).toBe('/recognize')
  })

  it('groups by local midnight in list order and drops empty groups', async () => {
    const today = new Date(2025, 2, 7).getTime()
    await mountView([
      success('future', { createdAt: NOW + HOUR }),
      success('midnight', { createdAt: today }),
      success('yesterday-2359', { createdAt: new Date(2025, 2, 6, 23, 59).getTime() }),
      success('eight-days', { createdAt: new Date(2025, 1, 27, 12, 0).getTime() }),
      success('late-today', { createdAt: NOW - 60_000 }),
    ])
    const shown = wrapper.findAll('.group').map((g) => [
      g.find('.group-label').text(),
      g.findAll('.card').map((c) => c.attributes('data-id')),
    ])
    expect(shown).toEqual([
      ['今天', ['future', 'midnight', 'late-today']],
      ['昨天', ['yesterday-2359']],
      ['更早', ['eight-days']],
    ])
  })
})

describe('HistoryView cards', () => {
  it.each([
    [
      'a full success',
      success('a'),
      { title: 'Sonata', composer: 'Anon', meta: ['03-07 14:30', '4 行', '·', '32 小节', '·', '12.3s'], actions: 3 },
    ],
    [
      'zero systems and no duration',
      success('b', { systemCount: 0, duration: undefined, measureCount: 16, title: '', composer: undefined }),
      { title: '未命名乐曲', composer: '未知作曲家', meta: ['03-07 14:30', '16 小节'], actions: 3 },
    ],
    [
      'a further page',
      success('c', { musicXmlPath: undefined, duration: undefined }),
      { title: 'Sonata', composer: 'Anon', meta: ['03-07 14:30', '4 行', '·', '32 小节'], actions: 0 },
    ],
    [
      'a failure without message',
      {
        id: 'd',
        createdAt: new Date(2025, 0, 2, 9, 5).getTime(),
        imagePath: '/p/d.png',
        thumbnailPath: '',
        status: 'failed',
        errorMessage: '',
        duration: 1.5,
      } satisfies HistoryRecord,
      { title: '未命名乐曲', composer: '未知作曲家', meta: ['01-02 09:05', '识别失败'], actions: 0 },
    ],
  ])('shows %s', async (_name, record, expected) => {
    await mountView([record])
    const c = card(record.id)
    expect(c.find('.card-title').text()).toBe(expected.title)
    expect(c.find('.card-composer').text()).toBe(expected.composer)
    expect(c.findAll('.meta > span').map((s) => s.text())).toEqual(expected.meta)
    expect(c.findAll('.action-btn')).toHaveLength(expected.actions)
  })

  it('marks failures, and draws thumbnails from data: URLs as they are and from paths as asset URLs', async () => {
    await mountView([
      success('data', { thumbnailPath: 'data:image/png;base64,AAAA' }),
      success('file'),
      { id: 'bad', createdAt: NOW, imagePath: '', thumbnailPath: '', status: 'failed', errorMessage: 'boom' },
      // Elements of the file are not checked: a path that is no text shows the placeholder.
      { ...success('odd'), thumbnailPath: 7 as unknown as string },
    ])
    expect(card('data').find('img').attributes('src')).toBe('data:image/png;base64,AAAA')
    expect(card('file').find('img').attributes()).toMatchObject({
      src: `asset://localhost/${encodeURIComponent(`${APP_DATA}/history/file_thumb.png`)}`,
      alt: 'Sonata',
    })
    expect(card('bad').find('.badge').text()).toBe('失败')
    expect(card('bad').find('.thumb-placeholder').text()).toBe('🎵')
    expect(card('bad').classes()).toEqual(expect.arrayContaining(['failed', 'no-thumbnail']))
    expect(card('file').find('.badge').exists()).toBe(false)
    expect(card('odd').find('img').exists()).toBe(false)
    expect(card('odd').find('.thumb-placeholder').text()).toBe('🎵')
  })

  it('falls back to the placeholder for a broken image until the list is loaded again', async () => {
    await mountView([success('a'), success('b')])
    await card('a').find('img').trigger('error')
    expect(card('a').find('img').exists()).toBe(false)
    expect(card('a').classes()).toContain('no-thumbnail')

    memory.messageAnswers.push('Ok')
    await click('.remove-btn', card('b'))
    expect(card('a').find('img').exists()).toBe(true)
  })

  it('opens a record in the result view, with an empty path for a further page', async () => {
    await mountView([success('first'), success('second', { musicXmlPath: undefined })])
    await click('.card-title', card('second'))
    expect(router.currentRoute.value.name).toBe('result')
    expect(router.currentRoute.value.query).toEqual({ historyId: 'second', imagePath: '/pages/second.png', musicXmlPath: '' })
  })
})

describe('HistoryView with a damaged list', () => {
  const shown = (id: string) => {
    const c = card(id)
    return { title: c.find('.card-title').text(), composer: c.find('.card-composer').text(), meta: c.findAll('.meta > span').map((s) => s.text()) }
  }
  const ok = ['03-07 14:30', '4 行', '·', '32 小节', '·', '12.3s']

  // Each element lies beside an intact record, which must show whatever its neighbour holds.
  it.each<[string, unknown, ReturnType<typeof shown> | null]>([
    ['a null element', null, null],
    ['an element that is a number', 42, null],
    ['an element that is a list', [success('x')], null],
    ['a duration that is text', { ...success('d'), duration: '12.3' }, { title: 'Sonata', composer: 'Anon', meta: ok.slice(0, 4) }],
    ['counts that are text or null', { ...success('d'), systemCount: '4', measureCount: null }, { title: 'Sonata', composer: 'Anon', meta: ['03-07 14:30', '12.3s'] }],
    ['a title and composer that are no text', { ...success('d'), title: 5, composer: { name: 'x' } }, { title: '未命名乐曲', composer: '未知作曲家', meta: ok }],
    ['a createdAt that is text', { ...success('d'), createdAt: 'yesterday' }, { title: 'Sonata', composer: 'Anon', meta: ['', ...ok.slice(1)] }],
    ['an error message that is no text', { id: 'd', createdAt: NOW - HOUR, status: 'failed', errorMessage: { code: 1 } }, { title: '未命名乐曲', composer: '未知作曲家', meta: ['03-07 14:30', '识别失败'] }],
    ['an id and nothing else', { id: 'd' }, { title: '未命名乐曲', composer: '未知作曲家', meta: ['', '识别失败'] }],
  ])('shows every record it can beside %s', async (_name, damaged, expected) => {
    seed([success('ok')])
    memory.files.set(HISTORY_FILE, JSON.stringify([damaged, success('ok')]))
    await mountView()
    expect(wrapper.find('.loading-state').exists()).toBe(false)
    expect(shown('ok')).toEqual({ title: 'Sonata', composer: 'Anon', meta: ok })
    expect(cards()).toHaveLength(expected ? 2 : 1)
    if (expected) expect(shown('d')).toEqual(expected)
  })

  it('deletes records beside damaged elements, which stay as they are stored', async () => {
    seed([success('a'), success('b')])
    memory.files.set(HISTORY_FILE, JSON.stringify([null, success('a'), { id: 'b', duration: 'x' }, success('a')]))
    await mountView()
    // Records sharing an id are two cards; one without a time goes to the oldest group.
    expect(cards().map((c) => c.attributes('data-id'))).toEqual(['a', 'a', 'b'])
    memory.messageAnswers.push('Ok')
    await click('.remove-btn', card('a'))
    expect(alert).not.toHaveBeenCalled()
    expect(JSON.parse(fake.text(HISTORY_FILE)!)).toEqual([null, { id: 'b', duration: 'x' }])
    expect(cards().map((c) => c.attributes('data-id'))).toEqual(['b'])
  })
})

describe('HistoryView selection and deletion', () => {
  const three = () => [success('a'), success('b'), success('c')]

  it('walks the button sequence: 全选, 选择, 完成选择', async () => {
    await mountView(three())
    expect(buttons()).toEqual(['选择', '全选'])
    await headerButton('全选').trigger('click')
    expect(selectedCards()).toEqual(['a', 'b', 'c'])
    expect(buttons()).toEqual(['选择', '取消全选', '删除 (3)'])
    expect(wrapper.find('.checkbox').exists()).toBe(false)

    await headerButton('选择').trigger('click')
    expect(buttons()).toEqual(['完成选择', '删除 (3)'])
    expect(headerButton('完成选择').classes()).toContain('active')
    expect(wrapper.findAll('.checkbox.checked').map((c) => c.text())).toEqual(['✓', '✓', '✓'])

    // In selection mode a click marks instead of opening.
    await card('b').trigger('click')
    expect(selectedCards()).toEqual(['a', 'c'])
    expect(router.currentRoute.value.name).toBe('history')

    await headerButton('完成选择').trigger('click')
    expect(selectedCards()).toEqual([])
    expect(buttons()).toEqual(['选择', '全选'])
  })

  it('toggles 取消全选 back to nothing selected', async () => {
    await mountView(three())
    await headerButton('全选').trigger('click')
    await headerButton('取消全选').trigger('click')
    expect(selectedCards()).toEqual([])
    expect(buttons()).toEqual(['选择', '全选'])
  })

  it('changes nothing when either question is cancelled', async () => {
    await mountView(three())
    await headerButton('选择').trigger('click')
    await card('a').trigger('click')
    const before = fake.text(HISTORY_FILE)
    memory.messageAnswers.push('Cancel', 'Cancel')
    await headerButton('删除 (1)').trigger('click')
    await settle()
    await click('.remove-btn', card('b'))
    expect(messages()).toEqual([
      ['确定删除 1 条历史记录吗？', { kind: 'warning', buttons: 'OkCancel' }],
      ['确定删除这条历史记录吗？', { kind: 'warning', buttons: 'OkCancel' }],
    ])
    expect(fake.text(HISTORY_FILE)).toBe(before)
    expect(buttons()).toEqual(['完成选择', '删除 (1)'])
    expect(selectedCards()).toEqual(['a'])
  })

  it('deletes exactly the selected records on confirmation, leaves selection mode and reloads', async () => {
    const files = () => [...memory.files.keys()].filter((p) => p.startsWith(`${APP_DATA}/history/`)).sort()
    await mountView(three())
    const historyFiles = files()
    await headerButton('选择').trigger('click')
    await card('c').trigger('click')
    await card('a').trigger('click')
    memory.messageAnswers.push('Ok')
    memory.calls.length = 0
    await headerButton('删除 (2)').trigger('click')
    await settle()
    expect(storedIds()).toEqual(['b'])
    // Reloaded after the write: the store checks that the file still is its own write (stat) and
    // lists from that instead of reading it again.
    expect(memory.calls.filter((c) => c.endsWith(HISTORY_FILE)).map((c) => c.split(' ')[0])).toEqual([
      'exists', 'read', 'write', 'stat', 'stat',
    ])
    expect(cards().map((c) => c.attributes('data-id'))).toEqual(['b'])
    expect(buttons()).toEqual(['选择', '全选'])
    expect(files()).toEqual(historyFiles)
  })

  it('deletes one record and keeps selection and mode', async () => {
    await mountView(three())
    await headerButton('选择').trigger('click')
    await card('a').trigger('click')
    memory.messageAnswers.push('Ok')
    await click('.remove-btn', card('b'))
    expect(storedIds()).toEqual(['a', 'c'])
    expect(cards().map((c) => c.attributes('data-id'))).toEqual(['a', 'c'])
    expect(buttons()).toEqual(['完成选择', '删除 (1)'])
  })

  it('lets a second deletion wait for the first one to be written', async () => {
    await mountView(three())
    memory.messageAnswers.push('Ok', 'Ok')
    const release = fake.holdWrites()
    await click('.remove-btn', card('a'))
    await click('.remove-btn', card('c'))
    release()
    await settle()
    expect(storedIds()).toEqual(['b'])
    expect(cards().map((c) => c.attributes('data-id'))).toEqual(['b'])
  })

  it('alerts when a deletion fails and keeps the selection', async () => {
    await mountView(three())
    await headerButton('全选').trigger('click')
    memory.writeErrors.set(HISTORY_FILE, 'forbidden path')
    memory.messageAnswers.push('Ok', 'Ok')
    await headerButton('删除 (3)').trigger('click')
    await settle()
    await click('.remove-btn', card('a'))
    expect(alert.mock.calls).toEqual([['删除失败，请重试'], ['删除失败，请重试']])
    expect(console.error).toHaveBeenCalledWith('Failed to delete:', 'forbidden path')
    expect(selectedCards()).toEqual(['a', 'b', 'c'])
    expect(storedIds()).toEqual(['a', 'b', 'c'])
  })
})

describe('HistoryView export and editor', () => {
  it.each([
    ['Sonata', 'Sonata.musicxml'],
    ['', '乐谱.musicxml'],
    [undefined, '乐谱.musicxml'],
  ])('exports a record titled %j, proposing %s', async (title, proposed) => {
    await mountView([success('a', { title })])
    memory.dirs.add('/home/u/Documents')
    memory.saveAnswers.push('/home/u/Documents/out.musicxml')
    await click('.export-btn')
    expect(memory.dialogCalls).toEqual([
      { cmd: 'save', args: [{ filters: [{ name: 'MusicXML', extensions: ['musicxml', 'xml'] }], defaultPath: proposed }] },
    ])
    expect(fake.text('/home/u/Documents/out.musicxml')).toBe(XML)
  })

  it('writes nothing when the dialog is cancelled, and alerts without a dialog when the file is gone', async () => {
    await mountView([success('a')])
    const before = memory.files.size
    await click('.export-btn')
    expect(memory.files.size).toBe(before)
    expect(alert).not.toHaveBeenCalled()

    memory.files.delete(`${APP_DATA}/history/a.musicxml`)
    memory.dialogCalls.length = 0
    await click('.export-btn')
    expect(memory.dialogCalls).toEqual([])
    expect(alert.mock.calls).toEqual([['导出失败，请重试']])
    expect(console.error).toHaveBeenCalledWith('Export failed:', expect.anything())
  })

  it('opens the editor through the entry "open" on a temporary copy', async () => {
    await mountView([success('a')])
    await click('.open-btn')
    const exported = `/tmp/omr_export_${NOW}.musicxml`
    expect(fake.text(exported)).toBe(XML)
    expect(memory.executed).toEqual([{ program: 'open', args: [exported], options: {} }])
    expect(alert).not.toHaveBeenCalled()
  })

  it('alerts when the editor cannot be started', async () => {
    await mountView([success('a')])
    vi.spyOn(fake.shellModule.Command, 'create').mockReturnValue({
      execute: () => Promise.reject('program not allowed on the configured shell scope: open'),
    })
    await click('.open-btn')
    expect(alert.mock.calls).toEqual([['打开失败，请重试']])
    expect(console.error).toHaveBeenCalledWith('Open in MuseScore failed:', 'program not allowed on the configured shell scope: open')
  })
})
