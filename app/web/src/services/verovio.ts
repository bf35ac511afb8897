// The one engraving toolkit, created on first use. It runs in the engraving worker
// (engraver.worker.ts), which keeps its WebAssembly memory (well over 100 MB) out of the page's
// heap; the page reaches it through services/engraver. Importing this module pulls the library
// (about 7 MB with its WebAssembly binary) into the importing chunk.
import createVerovioModule from 'verovio/wasm'
import { VerovioToolkit } from 'verovio/esm'

/** Verovio options, under Verovio's own names, set before every render. */
export interface ScoreRenderOptions {
  scale: number
  pageWidth: number
  pageHeight: number
  adjustPageHeight: boolean
  breaks: 'encoded'
}

/** What the page asks of the engraving worker. */
export type EngraverRequest =
  | { kind: 'init' }
  // No text: the text of the request before.
  | { kind: 'render'; musicXml?: string; page: number; options: ScoreRenderOptions }

export interface EngravedPage {
  svg: string
  pageCount: number
}

export let verovioToolkit: VerovioToolkit | null = null
/** Never reset: a failed creation stays failed for the life of the page. */
export let verovioInitPromise: Promise<void> | null = null

// What the toolkit holds, so that a page turn only draws and a zoom step only lays out again.
// These follow the shared toolkit, not a viewer: a viewer whose text another viewer replaced loads
// it again.
let loadedText: string | null = null
let optionsSet = ''
let optionsLaidOut = ''
let requestedText = ''

export function initVerovio(): Promise<void> {
  if (verovioToolkit) return Promise.resolve()
  verovioInitPromise ??= (async () => {
    const module = await createVerovioModule()
    const toolkit = new VerovioToolkit(module)
    // The SVG's text glyphs (tempo marks, chord symbols) use the music font "Leipzig". The toolkit
    // would embed it in every page as a data: URL, which the page's policy refuses; the page loads
    // it once from its own origin instead.
    toolkit.setOptions({ smuflTextFont: 'none' })
    verovioToolkit = toolkit
    console.log('[verovio] 初始化完成, 版本:', toolkit.getVersion())
  })()
  return verovioInitPromise
}

export function getVerovio(): VerovioToolkit {
  if (!verovioToolkit) throw new Error('Verovio 未初始化，请先调用 initVerovio()')
  return verovioToolkit
}

export function setRenderOptions(options: ScoreRenderOptions): void {
  const toolkit = getVerovio()
  // The toolkit serialises the record to JSON itself.
  untrustedOnFailure(() => toolkit.setOptions(options))
  optionsSet = JSON.stringify(options)
}

// After a failing toolkit call its state is unknown: the next render loads the text afresh.
function untrustedOnFailure<T>(call: () => T): T {
  try {
    return call()
  } catch (error) {
    loadedText = null
    throw error
  }
}

/**
 * The SVG markup of one page (from 1). The text is loaded only when the toolkit does not hold it
 * already, and laid out again only when the options changed since; either way the page is the one
 * a fresh load with the current options draws.
 */
export function renderMusicXml(musicXml: string, page = 1): string {
  const toolkit = getVerovio()
  return untrustedOnFailure(() => drawPage(toolkit, musicXml, page))
}

function drawPage(toolkit: VerovioToolkit, musicXml: string, page: number): string {
  if (musicXml !== loadedText) {
    console.log('[verovio] loadData, XML 长度:', musicXml.length)
    loadedText = null
    // A text it cannot load is tried afresh next time, as it would be without this shortcut.
    if (toolkit.loadData(musicXml)) loadedText = musicXml
    optionsLaidOut = optionsSet
    console.log('[verovio] loadData 完成, 页数:', toolkit.getPageCount())
  } else if (optionsLaidOut !== optionsSet) {
    toolkit.redoLayout()
    optionsLaidOut = optionsSet
    console.log('[verovio] redoLayout 完成, 页数:', toolkit.getPageCount())
  }
  const svg = toolkit.renderToSVG(page, false)
  console.log('[verovio] renderToSVG 结果长度:', svg.length)
  return svg
}

/** Page count of the score loaded last. */
export function getScorePageCount(): number {
  return getVerovio().getPageCount()
}

/** One request of the page, as the engraving worker answers it. */
export async function handleEngraverRequest(request: EngraverRequest): Promise<string | EngravedPage> {
  if (request.kind === 'init') {
    await initVerovio()
    return getVerovio().getVersion()
  }
  if (request.musicXml !== undefined) requestedText = request.musicXml
  setRenderOptions(request.options)
  const svg = renderMusicXml(requestedText, request.page)
  return { svg, pageCount: getScorePageCount() }
}
