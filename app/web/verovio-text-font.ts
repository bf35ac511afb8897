// The music font that Verovio would embed in every SVG page as a data: URL, which the page's
// font-src ('self' https:) refuses. This plugin takes the font out of the installed library once
// per build and emits it as an asset file, so the page loads it from its own origin; the module
// "virtual:verovio-text-font" answers its URL. The page names the font "Leipzig", as the SVG does.
import type { Plugin } from 'vite'
import createVerovioModule from 'verovio/wasm'
import { VerovioToolkit } from 'verovio/esm'

const ID = 'virtual:verovio-text-font'
const RESOLVED_ID = `\0${ID}`
// Served by the development server only; the build emits a hashed file instead.
const DEV_PATH = '/@verovio-text-font.woff2'

// A tempo mark is drawn with a text glyph of the music font, so its page carries the font.
const TEMPO_MARK = `<?xml version="1.0" encoding="UTF-8"?>
<score-partwise version="4.0"><part-list><score-part id="P1"><part-name/></score-part></part-list>
<part id="P1"><measure number="1"><attributes><divisions>1</divisions></attributes>
<direction><direction-type><metronome><beat-unit>quarter</beat-unit><per-minute>60</per-minute></metronome></direction-type></direction>
<note><pitch><step>C</step><octave>4</octave></pitch><duration>4</duration><type>whole</type></note></measure></part></score-partwise>`

async function extractFont(): Promise<Buffer> {
  const toolkit = new VerovioToolkit(await createVerovioModule())
  toolkit.setOptions({ smuflTextFont: 'embedded' })
  toolkit.loadData(TEMPO_MARK)
  const svg = toolkit.renderToSVG(1, false)
  const face = /@font-face\s*{\s*font-family:\s*'Leipzig';\s*src:\s*url\(data:[^;,]*woff2[^,]*;base64,([A-Za-z0-9+/=]+)\)/.exec(svg)
  if (!face) throw new Error('verovio-text-font: no embedded woff2 "Leipzig" font in the SVG of a tempo mark')
  return Buffer.from(face[1], 'base64')
}

export function verovioTextFont(): Plugin {
  let font: ReturnType<typeof extractFont> | undefined
  const fontOnce = () => (font ??= extractFont())
  let serving = false
  return {
    name: 'verovio-text-font',
    configResolved(config) {
      serving = config.command === 'serve'
    },
    configureServer(server) {
      server.middlewares.use(DEV_PATH, (_request, response, next) => {
        fontOnce().then((bytes) => {
          response.setHeader('Content-Type', 'font/woff2')
          response.end(bytes)
        }, next)
      })
    },
    resolveId(id) {
      return id === ID ? RESOLVED_ID : undefined
    },
    async load(id) {
      if (id !== RESOLVED_ID) return undefined
      // Under the development server and Vitest nothing is extracted until the file is asked for.
      if (serving) return `export default ${JSON.stringify(DEV_PATH)}`
      const reference = this.emitFile({ type: 'asset', name: 'Leipzig.woff2', source: await fontOnce() })
      return `export default import.meta.ROLLUP_FILE_URL_${reference}`
    },
  }
}
