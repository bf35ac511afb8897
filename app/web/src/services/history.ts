// The history store: the list of past recognitions in "db/history.json" under the
// application-data directory. Nothing is kept in memory but the file's path; every operation
// reads the file anew.
import { exists, mkdir, readTextFile, writeTextFile } from '../platform/fs'
import { appDataDir, join } from '../platform/path'

/** One page of one recognition. Fields a record lacks are left out of the file, never null. */
export interface HistoryRecord {
  id: string
  createdAt: number
  imagePath: string
  thumbnailPath: string
  /** First page of a success only. */
  musicXmlPath?: string
  status: 'success' | 'failed'
  title?: string
  composer?: string
  systemCount?: number
  measureCount?: number
  /** Seconds; first page of a success, every failed page. */
  duration?: number
  errorMessage?: string
}

export const DEFAULT_LIST_LIMIT = 100

let historyFilePath: Promise<string> | undefined

/** The full path of "db/history.json"; resolved (and "db" created) once per page life. */
export function getHistoryFilePath(): Promise<string> {
  if (!historyFilePath) {
    const resolving = resolveHistoryFilePath()
    historyFilePath = resolving
    // A failed resolution keeps nothing, so the next call tries again.
    resolving.catch(() => {
      if (historyFilePath === resolving) historyFilePath = undefined
    })
  }
  return historyFilePath
}

async function resolveHistoryFilePath(): Promise<string> {
  const dbDir = await join(await appDataDir(), 'db')
  if (!(await exists(dbDir))) await mkdir(dbDir, { recursive: true })
  return join(dbDir, 'history.json')
}

// Every operation runs after the previous one has finished, so two writers (a deletion in the
// history view, the pages of a running recognition) never read the same list and overwrite
// each other, and no read sees a file half rewritten.
let queueTail: Promise<unknown> = Promise.resolve()

function enqueue<T>(task: () => Promise<T>): Promise<T> {
  const run = queueTail.then(task)
  queueTail = run.catch(() => undefined)
  return run
}

type FileState =
  | { kind: 'missing' }
  | { kind: 'list'; records: HistoryRecord[] }
  | { kind: 'unparsable'; text: string; error: unknown }
  | { kind: 'unreadable'; error: unknown }

async function readFileState(path: string): Promise<FileState> {
  if (!(await exists(path))) return { kind: 'missing' }
  let text: string
  try {
    text = await readTextFile(path)
  } catch (error) {
    return { kind: 'unreadable', error }
  }
  try {
    const value: unknown = JSON.parse(text)
    if (Array.isArray(value)) return { kind: 'list', records: value as HistoryRecord[] }
    return { kind: 'unparsable', text, error: new Error('history file does not hold a JSON array') }
  } catch (error) {
    return { kind: 'unparsable', text, error }
  }
}

async function loadUnqueued(): Promise<HistoryRecord[]> {
  try {
    const state = await readFileState(await getHistoryFilePath())
    if (state.kind === 'list') return state.records
    if (state.kind === 'missing') return []
    throw state.error
  } catch (error) {
    console.error('[history] Failed to load history:', error)
    return []
  }
}

/**
 * The list a writing operation may build on. A file that holds no readable list is never
 * replaced blindly: its text is first kept beside it as "history.json.corrupt-<ms>", and
 * when even its text cannot be read the write is refused.
 */
async function loadForWrite(path: string): Promise<HistoryRecord[]> {
  const state = await readFileState(path)
  switch (state.kind) {
    case 'missing':
      return []
    case 'list':
      return state.records
    case 'unreadable':
      throw new Error(
        `history file could not be read, so it is left untouched and nothing was saved: ${path}: ${errorText(state.error)}`,
      )
    case 'unparsable': {
      const keptPath = `${path}.corrupt-${Date.now()}`
      console.error('[history] Failed to load history:', state.error)
      await writeTextFile(keptPath, state.text)
      console.warn('[history] Kept the unreadable history file as', keptPath)
      return []
    }
  }
}

function errorText(error: unknown): string {
  if (typeof error === 'string') return error
  if (error instanceof Error) return `${error.name}: ${error.message}`
  try {
    return JSON.stringify(error) ?? String(error)
  } catch {
    return String(error)
  }
}

async function writeErrorLog(error: unknown): Promise<void> {
  try {
    const logPath = await join(await appDataDir(), 'history', 'error.log')
    await writeTextFile(logPath, `${new Date().toISOString()} - ${errorText(error)}\n`)
  } catch {
    // Best effort: the folder "history" may not exist yet.
  }
}

/** Writes the list that `build` makes from the file path; on failure logs and leaves "error.log". */
async function writeList(build: (path: string) => Promise<HistoryRecord[]>): Promise<void> {
  try {
    const path = await getHistoryFilePath()
    const records = await build(path)
    console.log('[history] Saving to file:', path)
    const text = JSON.stringify(records, null, 2)
    console.log('[history] Writing', text.length)
    await writeTextFile(path, text)
    console.log('[history] File written successfully')
  } catch (error) {
    console.error('[history] Failed to save history:', error)
    await writeErrorLog(error)
    throw error
  }
}

/** The whole list, newest first; an unreadable file or any failure gives the empty list. */
export function loadHistory(): Promise<HistoryRecord[]> {
  return enqueue(loadUnqueued)
}

/** Replaces the list (after keeping an unreadable file, see `loadForWrite`). */
export function saveHistory(records: HistoryRecord[]): Promise<void> {
  return enqueue(() =>
    writeList(async (path) => {
      await loadForWrite(path)
      return records
    }),
  )
}

/** Puts the record at the front of the list. */
export function saveRecognitionRecord(record: HistoryRecord): Promise<void> {
  return enqueue(async () => {
    console.log('[history] Saving recognition record:', record.id)
    try {
      await writeList(async (path) => [record, ...(await loadForWrite(path))])
      console.log('[history] Record saved successfully:', record.id)
    } catch (error) {
      console.error('[history] Failed to save recognition record:', error)
      throw error
    }
  })
}

/** The newest `limit` records. Never fails. */
export async function listHistory(limit = DEFAULT_LIST_LIMIT): Promise<HistoryRecord[]> {
  return (await loadHistory()).slice(0, Math.max(0, limit))
}

/** Removes every record with that id; the file is rewritten even when none had it. */
export function deleteHistoryRecord(id: string): Promise<void> {
  // Elements are kept unchecked, so one may be null: it stays, like every other element that is not deleted.
  return enqueue(() => writeList(async (path) => (await loadForWrite(path)).filter((r) => r?.id !== id)))
}

/** Removes every record whose id is listed; an empty list touches nothing. */
export async function deleteHistoryRecords(ids: string[]): Promise<void> {
  if (ids.length === 0) return
  const doomed = new Set(ids)
  return enqueue(() => writeList(async (path) => (await loadForWrite(path)).filter((r) => !doomed.has(r?.id))))
}

export const historyStore = {
  getHistoryFilePath,
  loadHistory,
  saveHistory,
  saveRecognitionRecord,
  listHistory,
  deleteHistoryRecord,
  deleteHistoryRecords,
}
