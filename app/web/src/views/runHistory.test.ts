// The history of whole runs through the real store and page interfaces, counted at the bridge.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { FAKE_APP_DATA, installFakeBridge, type FakeBridge } from '../testing/fakeBridge'
import type { HistoryRecord } from '../services/history'
import type { PageItem, RecognitionResult } from '../types'

const HISTORY = `${FAKE_APP_DATA}/db/history.json`
const result: RecognitionResult = {
  xml_content: '<score-partwise/>',
  num_pages: 1,
  title: '小星星',
  composer: '',
  num_systems: 3,
  num_measures: 12,
  elapsed_sec: 1,
}
const page = (n: number): PageItem => ({
  id: `p${n}`,
  originalPath: `/scans/${n}.pdf`,
  imagePath: `/work/${n}.png`,
  thumbnail: `data:image/png;base64,${btoa(`png ${n}`)}`,
})
const pages = (n: number) => Array.from({ length: n }, (_, i) => page(i + 1))
const old = (n: number): HistoryRecord[] =>
  Array.from({ length: n }, (_, i) => ({ id: `old-${i}`, createdAt: i, imagePath: `/i/${i}`, thumbnailPath: '', status: 'success' }))

let bridge: FakeBridge
let run: typeof import('./runHistory')
let store: typeof import('../services/history')
let uuids = 0

beforeEach(async () => {
  bridge = installFakeBridge()
  uuids = 0
  bridge.disk.dirs.add(`${FAKE_APP_DATA}/db`)
  vi.spyOn(console, 'log').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.spyOn(crypto, 'randomUUID').mockImplementation(() => `uuid-${++uuids}` as `${string}-${string}-${string}-${string}-${string}`)
  // A fresh store per test: it keeps its path and its last write for the page's life.
  vi.resetModules()
  run = await import('./runHistory')
  store = await import('../services/history')
})
afterEach(() => {
  vi.restoreAllMocks()
  delete window.__LUMORA_IPC__
})

const historyCalls = () => bridge.fsCalls().filter((call) => call.endsWith(` ${HISTORY}`))
const stored = () => JSON.parse(bridge.disk.text(HISTORY)!) as HistoryRecord[]

describe('saving a run', () => {
  it('reads the list once and writes it once for a run of many pages, then not even reads it', async () => {
    bridge.disk.put(HISTORY, JSON.stringify(old(3), null, 2))
    await run.saveToHistory(result, Date.now(), pages(40))
    expect(historyCalls().filter((c) => c.startsWith('read_text_file'))).toHaveLength(1)
    expect(historyCalls().filter((c) => c.startsWith('write_text_file'))).toHaveLength(1)
    const first = stored()
    expect(first.map((r) => r.imagePath).slice(0, 3)).toEqual(['/work/40.png', '/work/39.png', '/work/38.png'])
    expect(first.slice(40)).toEqual(old(3))
    expect(first[39]).toMatchObject({ imagePath: '/work/1.png', musicXmlPath: `${FAKE_APP_DATA}/history/uuid-1.musicxml` })

    bridge.invoke.mockClear()
    await run.saveFailedHistory(Date.now(), '引擎未就绪', pages(2))
    // The file is still this store's last write: a stat instead of a read, and the same bytes
    // as serialising the whole list anew.
    expect(historyCalls().map((c) => c.split(' ')[0])).toEqual(['stat', 'write_text_file', 'stat'])
    const second = stored()
    expect(second.slice(2)).toEqual(first)
    expect(bridge.disk.text(HISTORY)).toBe(JSON.stringify(second, null, 2))
    expect(second.slice(0, 2).map((r) => [r.imagePath, r.status])).toEqual([['/work/2.png', 'failed'], ['/work/1.png', 'failed']])
  })

  it('reads the file again when another writer has changed it since', async () => {
    await run.saveToHistory(result, Date.now(), pages(1))
    bridge.disk.put(HISTORY, JSON.stringify(old(2), null, 2))
    bridge.invoke.mockClear()
    await run.saveToHistory(result, Date.now(), pages(1))
    expect(historyCalls().filter((c) => c.startsWith('read_text_file'))).toHaveLength(1)
    expect(stored().map((r) => r.id)).toEqual(['uuid-2', 'old-0', 'old-1'])
  })

  it('does not build on the bytes of its last write once the bridge has taken them away', async () => {
    const handle = bridge.invoke.getMockImplementation() as (...args: unknown[]) => Promise<unknown>
    bridge.invoke.mockImplementation(async (cmd: string, args: unknown, options: unknown) => {
      const answer = await handle(cmd, args, options)
      // A transport that moves the body instead of copying it leaves the page's buffer empty.
      if (cmd === 'plugin:fs|write_text_file' && args instanceof Uint8Array) structuredClone(args, { transfer: [args.buffer] })
      return answer
    })
    bridge.disk.put(HISTORY, JSON.stringify(old(2), null, 2))
    await run.saveToHistory(result, Date.now(), pages(1))
    await run.saveToHistory(result, Date.now(), pages(1))
    expect(stored().map((r) => r.id)).toEqual(['uuid-2', 'uuid-1', 'old-0', 'old-1'])
  })

  it('merges appends queued behind one another into one write', async () => {
    bridge.disk.put(HISTORY, '[]')
    await Promise.all([1, 2, 3].map((n) => store.saveRecognitionRecord(old(4)[n]!)))
    expect(historyCalls().filter((c) => c.startsWith('write_text_file'))).toHaveLength(1)
    expect(stored().map((r) => r.id)).toEqual(['old-3', 'old-2', 'old-1'])
  })
})

describe('a history file that is no readable list', () => {
  it.each([
    ['bytes that are not UTF-8', [0x5b, 0x7b, 0x22, 0x74, 0x22, 0x3a, 0x22, 0xe4, 0xb9, 0xff, 0xfe, 0x22, 0x7d, 0x5d]],
    ['JSON that is not a list', [...new TextEncoder().encode('{"records":["小"]}')]],
  ])('%s: kept byte for byte before the run writes the new list', async (_name, content) => {
    const original = new Uint8Array(content)
    bridge.disk.put(HISTORY, original)
    await expect(store.listHistory()).resolves.toEqual([])
    await run.saveToHistory(result, Date.now(), pages(1))
    const kept = [...bridge.disk.files.keys()].filter((p) => p.startsWith(`${HISTORY}.corrupt-`))
    expect(kept).toHaveLength(1)
    expect(bridge.disk.bytes(kept[0]!)).toEqual(original)
    const calls = bridge.fsCalls()
    expect(calls.indexOf(`write_file ${kept[0]}`)).toBeLessThan(calls.indexOf(`write_text_file ${HISTORY}`))
    expect(stored().map((r) => r.id)).toEqual(['uuid-1'])
  })
})
