// Start-up of a page. The browser-mode detection must run before anything else, so its module
// is imported first (it decides on import).
import './app/browser_mode.js'
import { createApp } from 'vue'
import { installElementPlus } from './app/element_plus.js'
// After the kit's own sheets, which it overrides.
import './app/theme.css'
import App from './App.vue'
import { createAppRouter } from './app/router.js'
import { createAppStore } from './store/index.js'
import { HTTP_KEY, httpClient } from './api/client.js'

const app = createApp(App)
installElementPlus(app)
app.use(createAppRouter())
app.use(createAppStore())
app.provide(HTTP_KEY, httpClient())
app.mount('#app')
