// Renders the sample scores into page images (node render.mjs; needs app/web's node_modules,
// rsvg-convert and ImageMagick). The page files are committed; run this only after editing a score.
import { execFileSync } from 'node:child_process'
import { readFileSync, writeFileSync, rmSync } from 'node:fs'
import { createRequire } from 'node:module'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

const here = dirname(fileURLToPath(import.meta.url))
const require = createRequire(join(here, '../../../app/web/package.json'))
const createVerovioModule = (await import(require.resolve('verovio/wasm'))).default
const { VerovioToolkit } = await import(require.resolve('verovio/esm'))

const toolkit = new VerovioToolkit(await createVerovioModule())
// Whole A4 pages, as a scan or a photo of a printed score would be, with a staff size of print.
toolkit.setOptions({
  breaks: 'encoded',
  pageWidth: 2100,
  pageHeight: 2970,
  pageMarginTop: 150,
  pageMarginBottom: 150,
  pageMarginLeft: 150,
  pageMarginRight: 150,
  unit: 12,
  footer: 'none',
  scale: 50,
})

function renderSvgs(name) {
  toolkit.loadData(readFileSync(join(here, `${name}.musicxml`), 'utf8'))
  const pages = []
  for (let page = 1; page <= toolkit.getPageCount(); page++) {
    const svg = join(here, `${name}-${page}.svg`)
    // librsvg gives the whitespace between Verovio's nested text spans the outer span's size of 0px,
    // which poppler then draws as giant glyphs; without it the title keeps its own size.
    writeFileSync(svg, toolkit.renderToSVG(page).replace(/>\s+</g, '><'))
    pages.push(svg)
  }
  return pages
}

// A two-page PDF of one score (ImageMagick's default policy refuses to write PDF, rsvg-convert does it).
const twinkle = renderSvgs('twinkle')
if (twinkle.length !== 2) throw new Error(`twinkle renders into ${twinkle.length} pages, expected 2`)
execFileSync('rsvg-convert', ['-f', 'pdf', '--background-color=white', '-o', join(here, 'twinkle.pdf'), ...twinkle])
for (const svg of twinkle) rmSync(svg)

// One page, as PNG and as a photo-like JPEG.
const [ode] = renderSvgs('ode-to-joy')
const png = join(here, 'ode-to-joy.png')
execFileSync('rsvg-convert', ['--background-color=white', '-w', '1050', '-o', png, ode])
execFileSync('convert', [png, '-quality', '85', join(here, 'ode-to-joy.jpg')])
rmSync(ode)
