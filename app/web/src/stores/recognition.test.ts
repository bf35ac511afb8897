import { beforeEach, describe, expect, test } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { useRecognitionStore } from './recognition'
import type { PageItem, RecognitionResult } from '../types'

const page = (id: string): PageItem => ({
  id,
  originalPath: `/scans/${id}.pdf`,
  imagePath: `/tmp/${id}.png`,
  thumbnail: `data:image/png;base64,${id}`,
})
const ids = (pages: PageItem[]) => pages.map((p) => p.id).join('')

const result: RecognitionResult = {
  xml_content: '<score-partwise/>',
  num_pages: 1,
  title: '小夜曲',
  composer: '',
  num_systems: 4,
  num_measures: 16,
  elapsed_sec: 2.5,
}

describe('recognition store', () => {
  beforeEach(() => setActivePinia(createPinia()))

  test.each([
    ['ABCD', 0, 2, 'BCAD'],
    ['ABCD', 3, 1, 'ADBC'],
    ['ABCD', 2, 2, 'ABCD'],
    ['ABCD', 1, 0, 'BACD'],
    ['ABC', 0, 9, 'BCA'],
    ['ABC', 7, 0, 'ABC'],
    ['ABC', 3, 1, 'ABC'],
  ])('reorderPages in %s from %i to %i gives %s', (start, from, to, expected) => {
    const store = useRecognitionStore()
    store.addPages([...start].map(page))
    const list = store.pages
    store.reorderPages(from, to)
    expect(ids(store.pages)).toBe(expected)
    expect(store.pages).toBe(list)
  })

  test('addPages appends in order in place, and nothing for an empty list', () => {
    const store = useRecognitionStore()
    store.addPages([page('A'), page('B')])
    const list = store.pages
    store.addPages([page('C')])
    store.addPages([])
    expect(ids(store.pages)).toBe('ABC')
    expect(store.pages).toBe(list)
  })

  test('removePage removes every page with the id and ignores an unknown id', () => {
    const store = useRecognitionStore()
    store.addPages([page('A'), page('B'), page('A'), page('C')])
    store.removePage('A')
    expect(ids(store.pages)).toBe('BC')
    store.removePage('Z')
    expect(ids(store.pages)).toBe('BC')
  })

  test('clearPages keeps the result; clearAll returns to the initial state', () => {
    const store = useRecognitionStore()
    store.addPages([page('A')])
    store.setResult(result)
    store.recognizing = true
    store.clearPages()
    expect(store.pages).toEqual([])
    expect(store.result).toEqual(result)
    expect(store.recognizing).toBe(true)

    store.addPages([page('B')])
    store.clearAll()
    expect(store.pages).toEqual([])
    expect(store.result).toBeNull()
    expect(store.recognizing).toBe(false)
  })

  test.each<[string, (store: ReturnType<typeof useRecognitionStore>) => void, boolean]>([
    ['nothing', () => {}, true],
    ['an empty addPages', (s) => s.addPages([]), true],
    ['a reorder onto itself', (s) => s.reorderPages(1, 1), true],
    ['removing an unknown id', (s) => s.removePage('Z'), true],
    ['added pages', (s) => s.addPages([page('C')]), false],
    ['a removed page', (s) => s.removePage('A'), false],
    ['a reorder', (s) => s.reorderPages(0, 1), false],
    ['clearPages', (s) => s.clearPages(), false],
    ['clearAll', (s) => s.clearAll(), false],
    ['a newer run', (s) => s.startRun(), false],
  ])('a run still owns the store after %s: %s', (_name, change, owns) => {
    const store = useRecognitionStore()
    store.addPages([page('A'), page('B')])
    const run = store.startRun()
    expect(store.recognizing).toBe(true)
    change(store)
    expect(store.ownsStore(run)).toBe(owns)
  })
})
