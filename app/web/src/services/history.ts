// Stand-in: the real history store replaces this module.

export interface HistoryRecord {
  id: string
  createdAt: number
  imagePath: string
  thumbnailPath: string
  musicXmlPath?: string
  status: 'success' | 'failed'
  title?: string
  composer?: string
  systemCount?: number
  measureCount?: number
  duration?: number
  errorMessage?: string
}

let records: HistoryRecord[] = []

export async function getHistoryFilePath(): Promise<string> {
  return 'db/history.json'
}

export async function loadHistory(): Promise<HistoryRecord[]> {
  return [...records]
}

export async function saveHistory(list: HistoryRecord[]): Promise<void> {
  records = [...list]
}

export async function saveRecognitionRecord(record: HistoryRecord): Promise<void> {
  records = [record, ...records]
}

export async function listHistory(limit = 100): Promise<HistoryRecord[]> {
  return records.slice(0, limit)
}

export async function deleteHistoryRecord(id: string): Promise<void> {
  records = records.filter((r) => r.id !== id)
}

export async function deleteHistoryRecords(ids: string[]): Promise<void> {
  const gone = new Set(ids)
  records = records.filter((r) => !gone.has(r.id))
}
