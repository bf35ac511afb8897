// The one engraving toolkit of the page, shared by every score viewer and created on first use.
// Importing this module pulls the library (about 7 MB with its WebAssembly binary) into the
// importing chunk, so only the viewer may import it.
import createVerovioModule from 'verovio/wasm'
import { VerovioToolkit } from 'verovio/esm'
import musicTextFontUrl from 'virtual:verovio-text-font'

/** Verovio options, under Verovio's own names, set before every render. */
export interface ScoreRenderOptions {
  scale: number
  pageWidth: number
  pageHeight: number
  adjustPageHeight: boolean
  breaks: 'encoded'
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

// The SVG's text glyphs (tempo marks, chord symbols) use the music font "Leipzig". The toolkit
// would embed it in every page as a data: URL, which the policy's font-src refuses; the page loads
// it once from its own origin instead.
function addMusicTextFont(toolkit: VerovioToolkit): void {
  toolkit.setOptions({ smuflTextFont: 'none' })
  if (typeof document === 'undefined' || typeof FontFace !== 'function') return
  const face = new FontFace('Leipzig', `url("${musicTextFontUrl}") format("woff2")`)
  document.fonts.add(face)
  face.load().catch((error: unknown) => console.warn('[verovio] 乐谱字体加载失败:', error))
}

export function initVerovio(): Promise<void> {
  if (verovioToolkit) return Promise.resolve()
  verovioInitPromise ??= (async () => {
    const module = await createVerovioModule()
    const toolkit = new VerovioToolkit(module)
    addMusicTextFont(toolkit)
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
