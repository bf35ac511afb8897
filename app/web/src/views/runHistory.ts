// The result view's history of one run: the MusicXML file, a thumbnail file per page, and one
// record per page, all records saved together so that a run of any length writes the list once.
import { exists, mkdir, writeFile, writeTextFile } from '../platform/fs'
import { appDataDir, join } from '../platform/path'
import { saveRecognitionRecords, type HistoryRecord } from '../services/history'
import type { PageItem, RecognitionResult } from '../types'

async function historyFolder(): Promise<string> {
  return join(await appDataDir(), 'history')
}

async function ensureFolder(folder: string): Promise<void> {
  if (!(await exists(folder))) await mkdir(folder, { recursive: true })
}

function decodeBase64(text: string): Uint8Array {
  const binary = atob(text)
  const bytes = new Uint8Array(binary.length)
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i)
  return bytes
}

/** Stores a data: URL thumbnail as "<id>_thumb.png" (whatever its image type) and gives the record's path. */
async function saveThumbnail(page: PageItem, id: string, folder: string): Promise<string> {
  const thumbnail = page.thumbnail
  if (!thumbnail.startsWith('data:')) return thumbnail
  const start = thumbnail.indexOf(',')
  const end = start < 0 ? -1 : thumbnail.indexOf(',', start + 1)
  const payload = start < 0 ? '' : thumbnail.slice(start + 1, end < 0 ? undefined : end)
  const bytes = decodeBase64(payload)
  const path = await join(folder, `${id}_thumb.png`)
  await writeFile(path, bytes)
  return path
}

/**
 * Builds one record per page, in page order, and saves them in one go. When building a page
 * fails, the pages before it are still saved, as they would have been one by one, and the
 * failure is passed on.
 */
async function recordPages(pages: PageItem[], build: (page: PageItem, i: number) => Promise<HistoryRecord>): Promise<void> {
  const records: HistoryRecord[] = []
  let failed = false
  let failure: unknown
  try {
    for (const [i, page] of pages.entries()) records.push(await build(page, i))
  } catch (error) {
    failed = true
    failure = error
  }
  await saveRecognitionRecords(records)
  if (failed) throw failure
}

export async function saveToHistory(result: RecognitionResult, startTime: number, pages: PageItem[]): Promise<void> {
  console.log('[ResultView] saveToHistory called')
  try {
    const duration = (Date.now() - startTime) / 1000
    const folder = await historyFolder()
    const uuid = crypto.randomUUID()
    const xmlPath = await join(folder, `${uuid}.musicxml`)
    console.log('[ResultView] Creating history directory:', folder)
    await ensureFolder(folder)
    console.log('[ResultView] Writing MusicXML file:', xmlPath)
    await writeTextFile(xmlPath, result.xml_content)
    await recordPages(pages, async (page, i) => {
      const first = i === 0
      const id = first ? uuid : crypto.randomUUID()
      const thumbnailPath = await saveThumbnail(page, id, folder)
      console.log('[ResultView] Saving recognition record:', id)
      // Key order is the order of the record's fields in the history file.
      return {
        id,
        createdAt: Date.now(),
        imagePath: page.imagePath,
        thumbnailPath,
        ...(first ? { musicXmlPath: xmlPath } : {}),
        status: 'success',
        title: result.title ?? '',
        composer: result.composer ?? '',
        systemCount: result.num_systems,
        measureCount: result.num_measures,
        ...(first ? { duration } : {}),
      }
    })
    console.log('[ResultView] Record saved successfully')
    console.log('[ResultView] saveToHistory completed successfully')
  } catch (error) {
    console.error('[ResultView] Failed to save history:', error)
  }
}

export async function saveFailedHistory(startTime: number, message: string, pages: PageItem[]): Promise<void> {
  try {
    const duration = (Date.now() - startTime) / 1000
    const folder = await historyFolder()
    await ensureFolder(folder)
    await recordPages(pages, async (page) => {
      const id = crypto.randomUUID()
      const thumbnailPath = await saveThumbnail(page, id, folder)
      return {
        id,
        createdAt: Date.now(),
        imagePath: page.imagePath,
        thumbnailPath,
        status: 'failed',
        errorMessage: message,
        duration,
      }
    })
  } catch (error) {
    console.error('Failed to save failed history:', error)
  }
}
