import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import { verovioTextFont } from './verovio-text-font'

// The build runs with the package folder as its working directory (npm run build), so the
// output "../dist" is app/dist, which the C++ build packs into the executable's asset map.
//
// The page runs under a content-security policy whose script-src carries the hashes of every
// script file, so 'unsafe-inline' is ignored: nothing here may emit an inline script or eval.
export default defineConfig({
  base: '/',
  plugins: [vue(), verovioTextFont()],
  // The engraving worker is a module worker: the toolkit it imports is an ES module.
  worker: {
    format: 'es',
    rolldownOptions: { output: { entryFileNames: 'assets/[name]-[hash].js', chunkFileNames: 'assets/[name]-[hash].js' } },
  },
  build: {
    outDir: '../dist',
    emptyOutDir: true,
    // Kept on purpose: the polyfill (in the entry chunk) fetches module-preload links where the
    // web view lacks module preloading, and the lazy-import helper links each view's style
    // sheet and waits for it before the view renders.
    modulePreload: { polyfill: true },
    cssCodeSplit: true,
    rolldownOptions: {
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
        codeSplitting: {
          // A group takes only the modules its test names; their imports stay where they are.
          includeDependenciesRecursively: false,
          groups: [
            {
              // The UI framework runtime, shared by every chunk and preloaded by index.html.
              // Router and store stay in the entry chunk.
              name: 'vue',
              test: /[\\/]node_modules[\\/](vue|@vue[\\/](runtime-core|runtime-dom|reactivity|shared))[\\/]/,
            },
            {
              // The path service's page interface, shared by the history store and two views.
              name: 'path',
              test: /[\\/]src[\\/]platform[\\/]path\.ts$/,
            },
            {
              // The history store with the file-system interface it writes through, and the record
              // reading that the history and result views share.
              name: 'history',
              test: /[\\/]src[\\/](services[\\/]history|platform[\\/]fs|views[\\/]historyDisplay)\.ts$/,
            },
          ],
        },
      },
    },
  },
})
