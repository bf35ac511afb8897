// What the history view shows of its records: day groups, the meta line, fallbacks.
import type { HistoryRecord } from '../services/history'

export interface DayGroup<T extends HistoryRecord = HistoryRecord> {
  label: string
  records: T[]
}

const text = (value: unknown): string | undefined => (typeof value === 'string' ? value : undefined)
const finite = (value: unknown): number | undefined =>
  typeof value === 'number' && Number.isFinite(value) ? value : undefined

/**
 * A stored element as the views show it. The store hands out the file's elements unchecked, so a
 * field of the wrong type reads as absent and shows as an absent one does; an element that is no
 * object at all is no record.
 */
export function readRecord(value: unknown): HistoryRecord | null {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return null
  const r = value as Record<string, unknown>
  return {
    // As stored, so that a deletion names the record the way the store compares it.
    id: r.id as string,
    createdAt: finite(r.createdAt) ?? Number.NaN,
    imagePath: text(r.imagePath) ?? '',
    thumbnailPath: text(r.thumbnailPath) ?? '',
    musicXmlPath: text(r.musicXmlPath),
    status: (text(r.status) ?? '') as HistoryRecord['status'],
    title: text(r.title),
    composer: text(r.composer),
    systemCount: finite(r.systemCount),
    measureCount: finite(r.measureCount),
    duration: finite(r.duration),
    errorMessage: text(r.errorMessage),
  }
}

/**
 * The first page of the run that the record at `index` is a further page of, if it can be told.
 * A run saves its pages in order, each going first, so its first page (the one with the score) is
 * the nearest older record after its further pages, all with the same title, composer and counts.
 */
export function runFirstPage(records: (HistoryRecord | null)[], index: number): HistoryRecord | null {
  const page = records[index]
  if (!page || page.status !== 'success' || page.musicXmlPath) return null
  const sameRun = (r: HistoryRecord | null): r is HistoryRecord =>
    r !== null &&
    r.status === 'success' &&
    r.title === page.title &&
    r.composer === page.composer &&
    r.systemCount === page.systemCount &&
    r.measureCount === page.measureCount
  for (const r of records.slice(index + 1)) {
    if (!sameRun(r)) return null
    if (r.musicXmlPath) return r
  }
  return null
}

/**
 * Groups in list order by local calendar midnight. The bounds are built from calendar dates,
 * not by subtracting 24-hour days, so a day across a daylight-saving change still starts at 00:00.
 */
export function groupByDay<T extends HistoryRecord>(records: T[], now: number = Date.now()): DayGroup<T>[] {
  const today = new Date(now)
  const midnight = (daysBack: number) =>
    new Date(today.getFullYear(), today.getMonth(), today.getDate() - daysBack).getTime()
  const bounds: [string, number][] = [
    ['今天', midnight(0)],
    ['昨天', midnight(1)],
    ['最近 7 天', midnight(7)],
    ['更早', -Infinity],
  ]
  const groups = bounds.map(([label]) => ({ label, records: [] as T[] }))
  for (const record of records) {
    const i = bounds.findIndex(([, start]) => record.createdAt >= start)
    // A createdAt that is no number at all still has to land somewhere.
    groups[i === -1 ? groups.length - 1 : i]!.records.push(record)
  }
  return groups.filter((g) => g.records.length > 0)
}

const two = (n: number) => String(n).padStart(2, '0')

/** "MM-DD HH:mm" in local time; nothing for a time that is no number. */
export function formatRecordDate(createdAt: number): string {
  if (!Number.isFinite(createdAt)) return ''
  const d = new Date(createdAt)
  return `${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`
}

export const displayTitle = (r: HistoryRecord) => r.title || '未命名乐曲'
export const displayComposer = (r: HistoryRecord) => r.composer || '未知作曲家'
export const displayError = (r: HistoryRecord) => r.errorMessage || '识别失败'

/** The statistics of a success, each only when present and not zero. */
export function recordStats(r: HistoryRecord): string[] {
  const items: string[] = []
  if (r.systemCount) items.push(`${r.systemCount} 行`)
  if (r.measureCount) items.push(`${r.measureCount} 小节`)
  if (r.duration) items.push(`${r.duration.toFixed(1)}s`)
  return items
}

/** Only the first page of a success carries the recognition's MusicXML file. */
export const hasActions = (r: HistoryRecord) => r.status === 'success' && !!r.musicXmlPath

export const exportFileName = (r: HistoryRecord) => (r.title ? `${r.title}.musicxml` : '乐谱.musicxml')
