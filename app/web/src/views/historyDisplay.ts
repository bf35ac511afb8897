// What the history view shows of its records: day groups, the meta line, fallbacks.
import type { HistoryRecord } from '../services/history'

export interface DayGroup {
  label: string
  records: HistoryRecord[]
}

/**
 * Groups in list order by local calendar midnight. The bounds are built from calendar dates,
 * not by subtracting 24-hour days, so a day across a daylight-saving change still starts at 00:00.
 */
export function groupByDay(records: HistoryRecord[], now: number = Date.now()): DayGroup[] {
  const today = new Date(now)
  const midnight = (daysBack: number) =>
    new Date(today.getFullYear(), today.getMonth(), today.getDate() - daysBack).getTime()
  const bounds: [string, number][] = [
    ['今天', midnight(0)],
    ['昨天', midnight(1)],
    ['最近 7 天', midnight(7)],
    ['更早', -Infinity],
  ]
  const groups = bounds.map(([label]) => ({ label, records: [] as HistoryRecord[] }))
  for (const record of records) {
    const i = bounds.findIndex(([, start]) => record.createdAt >= start)
    // A createdAt that is no number at all still has to land somewhere.
    groups[i === -1 ? groups.length - 1 : i]!.records.push(record)
  }
  return groups.filter((g) => g.records.length > 0)
}

const two = (n: number) => String(n).padStart(2, '0')

/** "MM-DD HH:mm" in local time. */
export function formatRecordDate(createdAt: number): string {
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
