// The one engraving toolkit of the page, shared by every score viewer and created on first use.
// Importing this module pulls the library (about 7 MB with its WebAssembly binary) into the
// importing chunk, so only the viewer may import it.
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

export let verovioToolkit: VerovioToolkit | null = null
/** Never reset: a failed creation stays failed for the life of the page. */
export let verovioInitPromise: Promise<void> | null = null

export function initVerovio(): Promise<void> {
  if (verovioToolkit) return Promise.resolve()
  verovioInitPromise ??= (async () => {
    const module = await createVerovioModule()
    const toolkit = new VerovioToolkit(module)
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
  // The toolkit serialises the record to JSON itself.
  getVerovio().setOptions(options)
}

/** The SVG markup of one page (from 1); the whole text is loaded and laid out again each time. */
export function renderMusicXml(musicXml: string, page = 1): string {
  const toolkit = getVerovio()
  console.log('[verovio] loadData, XML 长度:', musicXml.length)
  toolkit.loadData(musicXml)
  const pageCount = toolkit.getPageCount()
  console.log('[verovio] loadData 完成, 页数:', pageCount)
  const svg = toolkit.renderToSVG(page, false)
  console.log('[verovio] renderToSVG 结果长度:', svg.length)
  return svg
}

/** Page count of the score loaded last. */
export function getScorePageCount(): number {
  return getVerovio().getPageCount()
}
