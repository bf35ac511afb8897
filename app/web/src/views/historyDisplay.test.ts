import { describe, expect, it } from 'vitest'
import type { HistoryRecord } from '../services/history'
import { groupByDay } from './historyDisplay'

declare const process: { env: Record<string, string | undefined> }

// A zone with daylight saving: 2025-03-30 has 23 hours, 2025-10-26 has 25.
process.env.TZ = 'Europe/Berlin'

const at = (y: number, m: number, d: number, h = 0, min = 0) => new Date(y, m - 1, d, h, min).getTime()
const rec = (id: string, createdAt: number): HistoryRecord => ({
  id,
  createdAt,
  imagePath: '',
  thumbnailPath: '',
  status: 'success',
})
const labels = (records: HistoryRecord[], now: number) =>
  Object.fromEntries(groupByDay(records, now).flatMap((g) => g.records.map((r) => [r.id, g.label])))

describe('groupByDay across daylight-saving changes', () => {
  it('runs in a zone whose offset changes', () => {
    expect(new Date(at(2025, 3, 29)).getTimezoneOffset()).toBe(-60)
    expect(new Date(at(2025, 3, 31)).getTimezoneOffset()).toBe(-120)
  })

  it.each([
    // now, record, expected: the day before a 23-hour day began 23 hours before today.
    ['spring: 00:00 of the short day', at(2025, 3, 31, 10), at(2025, 3, 30, 0, 0), '昨天'],
    ['spring: 23:30 the evening before it', at(2025, 3, 31, 10), at(2025, 3, 29, 23, 30), '最近 7 天'],
    ['spring: the short day itself', at(2025, 3, 30, 12), at(2025, 3, 30, 0, 30), '今天'],
    ['autumn: 00:30 of the long day', at(2025, 10, 27, 10), at(2025, 10, 26, 0, 30), '昨天'],
    ['autumn: 23:59 the evening before it', at(2025, 10, 27, 10), at(2025, 10, 25, 23, 59), '最近 7 天'],
    ['week bound across the change', at(2025, 4, 2, 9), at(2025, 3, 26, 0, 0), '最近 7 天'],
    ['just before the week bound', at(2025, 4, 2, 9), at(2025, 3, 25, 23, 59), '更早'],
  ])('%s', (_name, now, createdAt, expected) => {
    expect(labels([rec('r', createdAt)], now)).toEqual({ r: expected })
  })
})
