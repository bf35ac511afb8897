// @vitest-environment node
// The real toolkit, compiled from its WebAssembly binary, on a small hand-written score.
import { beforeAll, describe, expect, test, vi } from 'vitest'
import * as engraving from './verovio'

const TWO_MEASURES = `<?xml version="1.0" encoding="UTF-8"?>
<score-partwise version="4.0">
  <part-list><score-part id="P1"><part-name>Piano</part-name></score-part></part-list>
  <part id="P1">
    <measure number="1">
      <attributes><divisions>1</divisions><time><beats>4</beats><beat-type>4</beat-type></time>
        <clef><sign>G</sign><line>2</line></clef></attributes>
      <note><pitch><step>C</step><octave>4</octave></pitch><duration>4</duration><type>whole</type></note>
    </measure>
    <measure number="2">
      <note><pitch><step>G</step><octave>4</octave></pitch><duration>4</duration><type>whole</type></note>
    </measure>
  </part>
</score-partwise>`

const options = { scale: 50, pageWidth: 2100, pageHeight: 2970, adjustPageHeight: false, breaks: 'encoded' } as const

describe('engraving functions on the real toolkit', () => {
  beforeAll(() => {
    // The toolkit binds the console when it is created; keep its chatter out of the report.
    for (const level of ['log', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {})
    expect(() => engraving.getVerovio()).toThrow('Verovio 未初始化，请先调用 initVerovio()')
    return engraving.initVerovio()
  }, 30_000)

  test('renders a page as SVG markup without an XML declaration, at the set scale', () => {
    engraving.setRenderOptions(options)
    const svg = engraving.renderMusicXml(TWO_MEASURES)
    expect(engraving.getScorePageCount()).toBe(1)
    expect(svg.startsWith('<svg')).toBe(true)
    expect(svg).toContain('width="1050px"')
    expect(svg.match(/class="note"/g)).toHaveLength(2)
  })

  test('a text it cannot load gives page count 0 yet still an <svg> longer than 50 characters', () => {
    engraving.setRenderOptions(options)
    const svg = engraving.renderMusicXml('这不是乐谱')
    expect(engraving.getScorePageCount()).toBe(0)
    // Why the viewer treats page count 0 as an empty result, not only short markup.
    expect(svg.length).toBeGreaterThan(50)
  })

  test('a later initVerovio completes at once with the same toolkit', async () => {
    const toolkit = engraving.getVerovio()
    await engraving.initVerovio()
    expect(engraving.verovioToolkit).toBe(toolkit)
  })
})
