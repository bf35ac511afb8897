// The page's side of the engraving worker, shared by every score viewer; the worker is started on
// first use.
import musicTextFontUrl from 'virtual:verovio-text-font'
import { openEngraverPort, type EngraverPort } from './engraverPort'
import type { EngravedPage, ScoreRenderOptions } from './verovio'

/** Never reset: a failed start stays failed for the life of the page. */
let started: Promise<EngraverPort> | null = null
// The text the worker was sent last, so that a page turn or a zoom step does not send it again.
let sentText: string | null = null

// The SVG's text glyphs use the music font "Leipzig", which the page loads once from its own origin.
function addMusicTextFont(): void {
  if (typeof document === 'undefined' || typeof FontFace !== 'function') return
  const face = new FontFace('Leipzig', `url("${musicTextFontUrl}") format("woff2")`)
  document.fonts.add(face)
  face.load().catch((error: unknown) => console.warn('[verovio] 乐谱字体加载失败:', error))
}

function engraver(): Promise<EngraverPort> {
  started ??= (async () => {
    const port = openEngraverPort()
    await port.request({ kind: 'init' })
    addMusicTextFont()
    return port
  })()
  return started
}

export async function startEngraver(): Promise<void> {
  await engraver()
}

/** The SVG markup of one page (from 1) of `musicXml` with `options`, and the score's page count. */
export async function engravePage(musicXml: string, page: number, options: ScoreRenderOptions): Promise<EngravedPage> {
  const port = await engraver()
  const resend = musicXml !== sentText
  sentText = musicXml
  try {
    return (await port.request({ kind: 'render', musicXml: resend ? musicXml : undefined, page, options })) as EngravedPage
  } catch (error) {
    sentText = null
    throw error
  }
}
