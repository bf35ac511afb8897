// The history store: the list of past recognitions in "db/history.json" under the
// application-data directory. Beside the file's path it keeps only the bytes of its own last
// write, and uses them while the file's stamp shows that nobody has written it since.
import { exists, mkdir, readTextFileBytes, stat, writeFile, writeTextFile, type FileInfo } from '../platform/fs'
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
  pendingAppend = undefined
  const run = queueTail.then(task)
  queueTail = run.catch(() => undefined)
  return run
}

// Records waiting to be put at the front of the list, in the order they were given. Appends that
// queue up behind one another join this one batch: one read and one write for all of them.
interface AppendBatch {
  records: HistoryRecord[]
  run: Promise<void>
}
let pendingAppend: AppendBatch | undefined

function appendRecords(records: HistoryRecord[]): Promise<void> {
  if (pendingAppend) {
    pendingAppend.records.push(...records)
    return pendingAppend.run
  }
  const batch: AppendBatch = { records: [...records], run: Promise.resolve() }
  batch.run = enqueue(async () => {
    if (pendingAppend === batch) pendingAppend = undefined
    const newestFirst = [...batch.records].reverse()
    await writeList(async (path) => {
      const base = await loadForWrite(path)
      if ('bytes' in base) return prependTo(base.bytes, newestFirst)
      return encode([...newestFirst, ...base.records])
    })
  })
  pendingAppend = batch
  return batch.run
}

const encoder = new TextEncoder()
const strictDecoder = new TextDecoder('utf-8', { fatal: true })

function encode(records: HistoryRecord[]): Uint8Array {
  return encoder.encode(JSON.stringify(records, null, 2))
}

/**
 * The serialised list with `records` in front, built from the bytes of the serialised old list
 * without parsing them: "[\n  {new}\n]" and "[\n  {old}\n]" give "[\n  {new},\n  {old}\n]", the same
 * bytes as serialising the whole list.
 */
function prependTo(old: Uint8Array, records: HistoryRecord[]): Uint8Array {
  const head = encode(records)
  if (old.length <= 2) return head // "[]"
  const joined = new Uint8Array(head.length + old.length - 2)
  joined.set(head.subarray(0, head.length - 2))
  joined.set([0x2c, 0x0a], head.length - 2) // ",\n"
  joined.set(old.subarray(2), head.length)
  return joined
}

// What this store last wrote, while the file still is that write (same inode, size and time):
// the next operation then needs no read. Any other writer gives the file another stamp.
interface Written {
  path: string
  bytes: Uint8Array
  stamp: string
}
let written: Written | undefined

const stampOf = (info: FileInfo) => `${info.dev}:${info.ino}:${info.size}:${info.mtime}`

async function ownBytes(path: string): Promise<Uint8Array | undefined> {
  const own = written
  if (!own || own.path !== path) return undefined
  written = undefined
  try {
    const info = await stat(path)
    // The length check also catches bytes that a transfer has emptied since.
    if (stampOf(info) !== own.stamp || info.size !== own.bytes.length) return undefined
  } catch {
    return undefined
  }
  written = own
  return own.bytes
}

async function commit(path: string, bytes: Uint8Array): Promise<void> {
  written = undefined
  await writeTextFile(path, bytes)
  try {
    written = { path, bytes, stamp: stampOf(await stat(path)) }
  } catch {
    // Without a stamp the next operation reads the file.
  }
}

type FileState =
  | { kind: 'missing' }
  | { kind: 'own'; bytes: Uint8Array }
  | { kind: 'list'; records: HistoryRecord[] }
  | { kind: 'damaged'; bytes: Uint8Array; error: unknown }
  | { kind: 'unreadable'; error: unknown }

const parseList = (bytes: Uint8Array) => JSON.parse(strictDecoder.decode(bytes)) as HistoryRecord[]

async function readFileState(path: string): Promise<FileState> {
  const own = await ownBytes(path)
  if (own) return { kind: 'own', bytes: own }
  if (!(await exists(path))) return { kind: 'missing' }
  let bytes: Uint8Array
  try {
    bytes = await readTextFileBytes(path)
  } catch (error) {
    return { kind: 'unreadable', error }
  }
  try {
    // Bytes that are not UTF-8 are damage too: decoding them would replace what they hold.
    const value: unknown = JSON.parse(strictDecoder.decode(bytes))
    if (Array.isArray(value)) return { kind: 'list', records: value as HistoryRecord[] }
    return { kind: 'damaged', bytes, error: new Error('history file does not hold a JSON array') }
  } catch (error) {
    return { kind: 'damaged', bytes, error }
  }
}

async function loadUnqueued(): Promise<HistoryRecord[]> {
  try {
    const state = await readFileState(await getHistoryFilePath())
    if (state.kind === 'own') return parseList(state.bytes)
    if (state.kind === 'list') return state.records
    if (state.kind === 'missing') return []
    throw state.error
  } catch (error) {
    console.error('[history] Failed to load history:', error)
    return []
  }
}

/** The list a write builds on: the bytes of this store's own last write, or the records read. */
type WriteBase = { bytes: Uint8Array } | { records: HistoryRecord[] }

const recordsOf = (base: WriteBase) => ('bytes' in base ? parseList(base.bytes) : base.records)

/**
 * The list a writing operation may build on. A file that holds no readable list is never
 * replaced blindly: its bytes are first kept, unchanged, beside it as "history.json.corrupt-<ms>",
 * and when they cannot be read at all the write is refused.
 */
async function loadForWrite(path: string): Promise<WriteBase> {
  const state = await readFileState(path)
  switch (state.kind) {
    case 'missing':
      return { records: [] }
    case 'own':
      return { bytes: state.bytes }
    case 'list':
      return { records: state.records }
    case 'unreadable':
      throw new Error(
        `history file could not be read, so it is left untouched and nothing was saved: ${path}: ${errorText(state.error)}`,
      )
    case 'damaged': {
      const keptPath = `${path}.corrupt-${Date.now()}`
      console.error('[history] Failed to load history:', state.error)
      await writeFile(keptPath, state.bytes)
      console.warn('[history] Kept the unreadable history file as', keptPath)
      return { records: [] }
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

/** Writes the serialised list that `build` makes for the file path; on failure logs and leaves "error.log". */
async function writeList(build: (path: string) => Promise<Uint8Array>): Promise<void> {
  try {
    const path = await getHistoryFilePath()
    const bytes = await build(path)
    console.log('[history] Saving to file:', path)
    console.log('[history] Writing', bytes.length)
    await commit(path, bytes)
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
      return encode(records)
    }),
  )
}

/**
 * Puts the records at the front of the list one after the other, as that many calls of
 * `saveRecognitionRecord` would (the last one given ends up first), with one write.
 */
export async function saveRecognitionRecords(records: HistoryRecord[]): Promise<void> {
  if (records.length === 0) return
  for (const record of records) console.log('[history] Saving recognition record:', record.id)
  try {
    await appendRecords(records)
    for (const record of records) console.log('[history] Record saved successfully:', record.id)
  } catch (error) {
    console.error('[history] Failed to save recognition record:', error)
    throw error
  }
}

/** Puts the record at the front of the list. */
export function saveRecognitionRecord(record: HistoryRecord): Promise<void> {
  return saveRecognitionRecords([record])
}

/** The newest `limit` records. Never fails. */
export async function listHistory(limit = DEFAULT_LIST_LIMIT): Promise<HistoryRecord[]> {
  return (await loadHistory()).slice(0, Math.max(0, limit))
}

/** Removes every record with that id; the file is rewritten even when none had it. */
export function deleteHistoryRecord(id: string): Promise<void> {
  // Elements are kept unchecked, so one may be null: it stays, like every other element that is not deleted.
  return enqueue(() => writeList(async (path) => encode(recordsOf(await loadForWrite(path)).filter((r) => r?.id !== id))))
}

/** Removes every record whose id is listed; an empty list touches nothing. */
export async function deleteHistoryRecords(ids: string[]): Promise<void> {
  if (ids.length === 0) return
  const doomed = new Set(ids)
  return enqueue(() =>
    writeList(async (path) => encode(recordsOf(await loadForWrite(path)).filter((r) => !doomed.has(r?.id)))),
  )
}

export const historyStore = {
  getHistoryFilePath,
  loadHistory,
  saveHistory,
  saveRecognitionRecord,
  saveRecognitionRecords,
  listHistory,
  deleteHistoryRecord,
  deleteHistoryRecords,
}
