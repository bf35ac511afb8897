// The package ships no type declarations; these cover what the engraving functions use.

declare module 'verovio/wasm' {
  /** The toolkit's WebAssembly module, with the binary carried inside the script. */
  export interface VerovioModule {
    cwrap: (...args: unknown[]) => unknown
  }
  export default function createVerovioModule(settings?: object): Promise<VerovioModule>
}

declare module 'verovio/esm' {
  import type { VerovioModule } from 'verovio/wasm'

  export class VerovioToolkit {
    constructor(module: VerovioModule)
    getVersion(): string
    setOptions(options: object): void
    loadData(data: string): boolean
    redoLayout(options?: object): void
    resetXmlIdSeed(seed: number): void
    getPageCount(): number
    renderToSVG(pageNo?: number, xmlDeclaration?: boolean): string
  }
}

declare module 'virtual:verovio-text-font' {
  /** Where the page loads the music font of the SVG's text glyphs from: a file of its own origin. */
  const url: string
  export default url
}
