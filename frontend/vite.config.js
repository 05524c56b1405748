// Build of the embedded interface: frontend/dist is compiled into the executable, so every
// address in it is relative ('./') and the tree works under any origin (shell or local server).
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import Icons from 'unplugin-icons/vite'
import IconsResolver from 'unplugin-icons/resolver'
import Components from 'unplugin-vue-components/vite'
import { ElementPlusResolver } from 'unplugin-vue-components/resolvers'

export default defineConfig(({ mode }) => ({
  base: './',
  plugins: [
    vue(),
    // Icons become inline SVG components at build time: <i-mdi-home /> in a template, or
    // `import IconHome from '~icons/mdi/home'`. Element Plus components (<el-button>) are imported
    // one by one, each with its own style sheet, where a template uses them, so a screen carries
    // only the kit it shows. Our own components are imported explicitly.
    Components({
      dirs: [],
      dts: false,
      resolvers: [
        // Unit tests (mode "test") render in jsdom, which needs no style sheets.
        ElementPlusResolver({ importStyle: mode === 'test' ? false : 'css' }),
        IconsResolver({
          prefix: 'i',
          enabledCollections: ['mdi', 'carbon', 'tdesign', 'icon-park', 'icon-park-outline'],
        }),
      ],
    }),
    Icons({ compiler: 'vue3', autoInstall: false }),
  ],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // One stylesheet for the whole application.
    cssCodeSplit: false,
    // The JSON editor of the debug panel is about 1 MB minified; it is served from memory and
    // only the debug panel fetches it.
    chunkSizeWarningLimit: 1500,
    // dist/.vite/manifest.json: which chunk each screen loads (read by bench/ui_bundle.mjs).
    manifest: true,
    rolldownOptions: {
      output: {
        // What the viewer runs at start-up ('$initial': reached from the entry by static imports)
        // is split into a few chunks that index.html preloads together with the entry. Modules
        // that only the management page or the debug panel reach stay in those screens' chunks.
        codeSplitting: {
          groups: [
            // Vue, the router and the store: what every screen runs on.
            {
              name: 'vue',
              test: /node_modules[\\/](vue|@vue|vue-router|vuex|vuex-persist)[\\/]/,
              tags: ['$initial'],
            },
            // The share of the component kit (with the libraries it builds on) that the viewer
            // uses; components that only the other screens use stay with those screens.
            {
              name: 'element-plus',
              test: /node_modules[\\/](element-plus|@element-plus)[\\/]/,
              tags: ['$initial'],
            },
            // The other libraries the viewer starts with (the HTTP client, lodash functions).
            { name: 'vendor', test: /node_modules[\\/]/, tags: ['$initial'] },
            // Our own modules that the viewer shares with the other screens (shell bridge, HTTP).
            { name: 'common', tags: ['$initial'], minShareCount: 2 },
          ],
        },
      },
    },
  },
  test: {
    environment: 'jsdom',
    // Mounting the component kit is slow on a loaded machine; the limit only guards against hangs.
    testTimeout: 60_000,
  },
}))
