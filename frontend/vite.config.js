// Build of the embedded interface: frontend/dist is compiled into the executable, so every
// address in it is relative ('./') and the tree works under any origin (shell or local server).
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import Icons from 'unplugin-icons/vite'
import IconsResolver from 'unplugin-icons/resolver'
import Components from 'unplugin-vue-components/vite'

export default defineConfig({
  base: './',
  plugins: [
    vue(),
    // Icons become inline SVG components at build time: <i-mdi-home /> in a template, or
    // `import IconHome from '~icons/mdi/home'`. Our own components are imported explicitly.
    Components({
      dirs: [],
      dts: false,
      resolvers: [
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
    // The component kit alone is about 1 MB minified; it is served from memory, not the network.
    chunkSizeWarningLimit: 1500,
    rolldownOptions: {
      output: {
        codeSplitting: {
          groups: [
            // The component kit is a chunk of its own that index.html preloads.
            { name: 'element-plus', test: /node_modules[\\/](element-plus|@element-plus)[\\/]/ },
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
})
