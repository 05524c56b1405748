// The interface store: the viewer's settings, whether the top bar is expanded, and the chosen
// forwarder and device. It is restored from local storage and saved after every mutation. Screens
// read its state as stored (store.state.settings, ...); it has no getters.
import { createStore } from 'vuex'
import VuexPersistence from 'vuex-persist'
import { CachedStorage, STORE_KEY, restoreState } from './persistence.js'
import { isDeviceEntry, isServerEntry } from './entries.js'

export { STORE_KEY }

export const UPDATE_SETTINGS = 'UPDATE_SETTINGS'
export const TOGGLE_TOOLBAR = 'TOGGLE_TOOLBAR'
export const SELECT_SERVER = 'SELECT_SERVER'
export const SELECT_DEVICE = 'SELECT_DEVICE'

export function defaultSettings() {
  return {
    show_device_selector: false,
    collapsed_menu_opacity: 0.7,
    collapsed_device_selector_width: 250,
    fade_toolbar_when_mouse_leave: false,
    fade_toolbar_opacity: 0.3,
    hide_app_info: false,
    hide_fullscreen: false,
    hide_settings: false,
    hide_debug_tool: false,
    hide_management_button: false,
    auto_resize_window_to_canvas: true,
    open_management_in_browser: false,
  }
}

export function defaultState() {
  return {
    settings: defaultSettings(),
    show_toolbar: false,
    selected_server: null,
    selected_device: null,
  }
}

export const mutations = {
  [UPDATE_SETTINGS](state, settings) {
    state.settings = settings
  },
  [TOGGLE_TOOLBAR](state) {
    state.show_toolbar = !state.show_toolbar
  },
  [SELECT_SERVER](state, server) {
    state.selected_server = server
    state.selected_device = null
  },
  [SELECT_DEVICE](state, device) {
    state.selected_device = device
  },
}

/**
 * The state a page starts with, from the saved text: the saved state over the defaults, where a
 * chosen server or device that is not an entry of the expected shape counts as none chosen.
 */
export function restoredState(text) {
  const state = restoreState(defaultState(), text)
  for (const [key, isEntry] of [
    ['selected_server', isServerEntry],
    ['selected_device', isDeviceEntry],
  ]) {
    if (state[key] !== null && !isEntry(state[key])) {
      console.warn(`${STORE_KEY} holds no entry of the expected shape under "${key}"; none is chosen`)
      state[key] = null
    }
  }
  return state
}

/** The store of one page, persisted under "hmi-store" in `storage` (local storage by default). */
export function createAppStore(storage = globalThis.localStorage) {
  const persistence = new VuexPersistence({
    key: STORE_KEY,
    storage: new CachedStorage(storage),
    restoreState: (key, store) => restoredState(store.getItem(key)),
    saveState: (key, state, store) => store.setItem(key, JSON.stringify(state)),
  })
  return createStore({
    state: defaultState,
    mutations,
    plugins: [persistence.plugin],
  })
}
