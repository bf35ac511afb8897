import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { APP_DATA, ERROR_LOG, HISTORY_FILE, holdWrites, memory, pathModule, resetMemory, text } from './history.fixture'
import type { HistoryRecord } from './history'

// The fakes are taken once, so every fresh copy of the store below shares their memory.
const fake = await vi.hoisted(() => import('./history.fixture'))
vi.mock('../platform/fs', () => fake.fsModule)
vi.mock('../platform/path', () => fake.pathModule)

// A fresh module per test: the store remembers its file path for the page's life.
let store: typeof import('./history')
beforeEach(async () => {
  resetMemory()
  vi.resetModules()
  vi.spyOn(console, 'log').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
  store = await import('./history')
})
afterEach(() => {
  vi.restoreAllMocks()
  vi.useRealTimers()
})

const success: HistoryRecord = {
  id: 'a0000000-0000-4000-8000-000000000001',
  createdAt: 1741338300000,
  imagePath: '/tmp/pages/p1.png',
  thumbnailPath: `${APP_DATA}/history/a0000000-0000-4000-8000-000000000001_thumb.png`,
  musicXmlPath: `${APP_DATA}/history/a0000000-0000-4000-8000-000000000001.musicxml`,
  status: 'success',
  title: '小夜曲',
  composer: '',
  systemCount: 4,
  measureCount: 32,
  duration: 12.345,
}
const failure: HistoryRecord = {
  id: 'b0000000-0000-4000-8000-000000000002',
  createdAt: 1741338301000,
  imagePath: '/tmp/pages/p2.png',
  thumbnailPath: 'asset://x.png',
  status: 'failed',
  errorMessage: 'Error: 引擎未就绪，请先初始化',
  duration: 0.5,
}
const rec = (id: string): HistoryRecord => ({ id, createdAt: 1, imagePath: `/i/${id}`, thumbnailPath: '', status: 'success' })
const ids = (list: HistoryRecord[]) => list.map((r) => r.id)
const stored = () => JSON.parse(text(HISTORY_FILE)!) as HistoryRecord[]
const keptCopies = () => [...memory.files.keys()].filter((p) => p.startsWith(`${HISTORY_FILE}.corrupt-`))

describe('history file', () => {
  it('starts from nothing: listing creates "db" only, the first save writes a one-element array', async () => {
    await expect(store.listHistory()).resolves.toEqual([])
    expect(memory.calls).toEqual([`exists ${APP_DATA}/db`, `mkdir ${APP_DATA}/db`, `exists ${HISTORY_FILE}`])
    expect(memory.files.size).toBe(0)

    await store.saveRecognitionRecord(failure)
    expect(text(HISTORY_FILE)).toBe(
      [
        '[',
        '  {',
        '    "id": "b0000000-0000-4000-8000-000000000002",',
        '    "createdAt": 1741338301000,',
        '    "imagePath": "/tmp/pages/p2.png",',
        '    "thumbnailPath": "asset://x.png",',
        '    "status": "failed",',
        '    "errorMessage": "Error: 引擎未就绪，请先初始化",',
        '    "duration": 0.5',
        '  }',
        ']',
      ].join('\n'),
    )
  })

  it('writes newest first by insertion, keys in the writer order, no trailing newline', async () => {
    await store.saveRecognitionRecord(success)
    await store.saveRecognitionRecord(failure)
    const written = text(HISTORY_FILE)!
    expect(written).toBe(JSON.stringify([failure, success], null, 2))
    expect(written.endsWith(']')).toBe(true)
    expect(Object.keys(stored()[1]!)).toEqual([
      'id', 'createdAt', 'imagePath', 'thumbnailPath', 'musicXmlPath', 'status',
      'title', 'composer', 'systemCount', 'measureCount', 'duration',
    ])
    // Insertion order wins over createdAt.
    await store.saveRecognitionRecord({ ...rec('old'), createdAt: 0 })
    expect(ids(await store.listHistory())).toEqual(['old', failure.id, success.id])
  })

  it('writes the empty list as "[]"', async () => {
    await store.saveHistory([])
    expect(text(HISTORY_FILE)).toBe('[]')
  })

  it('resolves the path once, and again after a failed resolution', async () => {
    const appDataDir = vi.spyOn(pathModule, 'appDataDir').mockRejectedValueOnce('no directory')
    await expect(store.getHistoryFilePath()).rejects.toBe('no directory')
    await expect(store.getHistoryFilePath()).resolves.toBe(HISTORY_FILE)
    const before = memory.calls.length
    await expect(store.getHistoryFilePath()).resolves.toBe(HISTORY_FILE)
    expect(memory.calls.length).toBe(before)
    expect(appDataDir).toHaveBeenCalledTimes(2)
  })
})

describe('reading', () => {
  it.each(['{}', 'null', '"text"', '42'])('lists a file holding %s as empty', async (content) => {
    memory.dirs.add(`${APP_DATA}/db`)
    memory.files.set(HISTORY_FILE, content)
    await expect(store.listHistory()).resolves.toEqual([])
  })

  it('lists the newest 100 by default and at most the limit given', async () => {
    memory.dirs.add(`${APP_DATA}/db`)
    const many = Array.from({ length: 1200 }, (_, i) => rec(`r${i}`))
    memory.files.set(HISTORY_FILE, JSON.stringify(many))
    const first100 = await store.listHistory()
    expect(first100).toHaveLength(100)
    expect(first100[0]!.id).toBe('r0')
    expect(first100[99]!.id).toBe('r99')
    await expect(store.listHistory(1000)).resolves.toHaveLength(1000)
    memory.files.set(HISTORY_FILE, JSON.stringify(many.slice(0, 3)))
    await expect(store.listHistory(1000)).resolves.toHaveLength(3)
  })

  it('never fails, even when the path cannot be resolved', async () => {
    vi.spyOn(pathModule, 'appDataDir').mockRejectedValue('denied')
    await expect(store.loadHistory()).resolves.toEqual([])
    expect(console.error).toHaveBeenCalledWith('[history] Failed to load history:', 'denied')
  })
})

describe('a file that holds no readable list', () => {
  beforeEach(() => {
    memory.dirs.add(`${APP_DATA}/db`)
    memory.dirs.add(`${APP_DATA}/history`)
  })

  it('is kept beside the new list before any write replaces it', async () => {
    const broken = '[\n  {\n    "id": "lost-1",\n    "title": "未写完'
    memory.files.set(HISTORY_FILE, broken)
    await expect(store.listHistory()).resolves.toEqual([])

    await store.saveRecognitionRecord(success)
    expect(keptCopies()).toHaveLength(1)
    expect(text(keptCopies()[0]!)).toBe(broken)
    expect(ids(stored())).toEqual([success.id])

    // Once the file is a list again, later writes keep no further copies.
    await store.deleteHistoryRecord('none')
    expect(keptCopies()).toHaveLength(1)
  })

  it.each([
    ['saveHistory', (s: typeof store) => s.saveHistory([rec('x')])],
    ['deleteHistoryRecord', (s: typeof store) => s.deleteHistoryRecord('x')],
    ['deleteHistoryRecords', (s: typeof store) => s.deleteHistoryRecords(['x'])],
  ])('%s keeps a non-array file too', async (_name, op) => {
    memory.files.set(HISTORY_FILE, '{"records": [1, 2]}')
    await op(store)
    expect(text(keptCopies()[0]!)).toBe('{"records": [1, 2]}')
  })

  it('refuses every write when the copy cannot be kept, leaving the file as it was', async () => {
    memory.files.set(HISTORY_FILE, 'garbage')
    const failKeep = (path: string) => (path.startsWith(`${HISTORY_FILE}.corrupt-`) ? 'disk full' : undefined)
    const original = memory.writeErrors.get.bind(memory.writeErrors)
    vi.spyOn(memory.writeErrors, 'get').mockImplementation((p) => failKeep(p) ?? original(p))
    await expect(store.saveRecognitionRecord(success)).rejects.toBe('disk full')
    expect(text(HISTORY_FILE)).toBe('garbage')
  })

  it('refuses every write when its text cannot be read at all', async () => {
    memory.files.set(HISTORY_FILE, '[{"id":"keep"}]')
    memory.readErrors.set(HISTORY_FILE, 'permission denied')
    await expect(store.listHistory()).resolves.toEqual([])
    for (const op of [
      () => store.saveRecognitionRecord(success),
      () => store.saveHistory([]),
      () => store.deleteHistoryRecord('keep'),
      () => store.deleteHistoryRecords(['keep']),
    ]) {
      await expect(op()).rejects.toThrow(/could not be read.*nothing was saved.*permission denied/)
    }
    expect(text(HISTORY_FILE)).toBe('[{"id":"keep"}]')
    expect(keptCopies()).toEqual([])
    expect(text(ERROR_LOG)).toMatch(/ - Error: history file could not be read/)
  })
})

describe('writing', () => {
  beforeEach(async () => {
    memory.dirs.add(`${APP_DATA}/db`)
    memory.files.set(HISTORY_FILE, JSON.stringify([rec('c'), rec('b'), rec('a')], null, 2))
  })

  it('deletes every record with the id, keeps the order, and rewrites even when none matched', async () => {
    memory.files.set(HISTORY_FILE, JSON.stringify([rec('c'), rec('b'), rec('a'), rec('b')]))
    await store.deleteHistoryRecord('b')
    expect(ids(stored())).toEqual(['c', 'a'])
    memory.calls.length = 0
    await store.deleteHistoryRecord('zzz')
    expect(memory.calls).toContain(`write ${HISTORY_FILE}`)
    expect(text(HISTORY_FILE)).toBe(JSON.stringify([rec('c'), rec('a')], null, 2))
  })

  it('deletes a set of ids, and an empty set touches nothing', async () => {
    await store.deleteHistoryRecords(['a', 'c', 'nope'])
    expect(ids(stored())).toEqual(['b'])
    memory.calls.length = 0
    await store.deleteHistoryRecords([])
    expect(memory.calls).toEqual([])
  })

  it('queues writers, so a deletion and a running recognition both land', async () => {
    // Started together, as the history view and the result view would.
    const results = await Promise.all([
      store.saveRecognitionRecord(rec('p1')),
      store.deleteHistoryRecord('b'),
      store.saveRecognitionRecord(rec('p2')),
      store.deleteHistoryRecords(['a']),
      store.saveRecognitionRecord(rec('p3')),
    ])
    expect(results).toHaveLength(5)
    expect(ids(stored())).toEqual(['p3', 'p2', 'p1', 'c'])
  })

  it('lets a read started during a write see the written list, not a half-written file', async () => {
    const release = holdWrites()
    const saving = store.saveRecognitionRecord(rec('new'))
    const listing = store.listHistory()
    await new Promise((r) => setTimeout(r, 5))
    release()
    await saving
    expect(ids(await listing)).toEqual(['new', 'c', 'b', 'a'])
  })

  it('runs the next queued writer after one fails', async () => {
    vi.spyOn(fake.fsModule, 'writeTextFile').mockRejectedValueOnce('busy')
    const failed = store.saveRecognitionRecord(rec('x'))
    const next = store.deleteHistoryRecord('c')
    await expect(failed).rejects.toBe('busy')
    await next
    expect(ids(stored())).toEqual(['b', 'a'])
  })
})

describe('a failed save', () => {
  beforeEach(() => {
    memory.dirs.add(`${APP_DATA}/db`)
  })

  it('leaves only the last failure in "history/error.log" and passes the error on', async () => {
    memory.dirs.add(`${APP_DATA}/history`)
    vi.useFakeTimers({ toFake: ['Date'] })
    vi.setSystemTime(new Date('2025-03-07T09:05:01.234Z'))
    memory.writeErrors.set(HISTORY_FILE, 'forbidden path: first')
    await expect(store.saveRecognitionRecord(success)).rejects.toBe('forbidden path: first')
    vi.setSystemTime(new Date('2025-03-07T09:06:00.007Z'))
    memory.writeErrors.set(HISTORY_FILE, new TypeError('second'))
    await expect(store.deleteHistoryRecords(['x'])).rejects.toThrow('second')
    expect(text(ERROR_LOG)).toBe('2025-03-07T09:06:00.007Z - TypeError: second\n')
    expect(console.error).toHaveBeenCalledWith('[history] Failed to save recognition record:', 'forbidden path: first')
  })

  it('still fails with the write error when "history" does not exist for the log', async () => {
    memory.writeErrors.set(HISTORY_FILE, 'read-only')
    await expect(store.saveHistory([])).rejects.toBe('read-only')
    expect(memory.files.has(ERROR_LOG)).toBe(false)
  })
})
