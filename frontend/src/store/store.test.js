// The interface store: defaults, mutations, persistence under "hmi-store" and restoring a
// saved state (partial, with extra keys, or not JSON at all).
import { describe, expect, it, vi } from 'vitest'
import {
  SELECT_DEVICE,
  SELECT_SERVER,
  TOGGLE_TOOLBAR,
  UPDATE_SETTINGS,
  createAppStore,
  defaultSettings,
  defaultState,
} from './index.js'
import { CachedStorage, STORE_KEY, mergeSavedState, restoreState } from './persistence.js'

// A local storage stand-in that counts reads.
function memoryStorage(initial = {}) {
  const items = new Map(Object.entries(initial))
  return {
    reads: 0,
    getItem(key) {
      this.reads += 1
      return items.has(key) ? items.get(key) : null
    },
    setItem(key, value) {
      items.set(key, String(value))
    },
    removeItem(key) {
      items.delete(key)
    },
  }
}

const SERVER = { name: 'forwarder', address: '10.0.0.5', hmi_port: '8194', mqtt_port: '1884' }
const DEVICE = { uuid: 'dev-1', friendly_name: 'Chiller' }

describe('a first start', () => {
  it('has the twelve settings with their defaults, a collapsed bar and nothing chosen', () => {
    const store = createAppStore(memoryStorage())
    expect(store.state).toEqual({
      settings: {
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
      },
      show_toolbar: false,
      selected_server: null,
      selected_device: null,
    })
    expect(store.state.show_toolbar).toBe(false)
  })
})

describe('mutations', () => {
  it('each rewrites "hmi-store" with the whole state at once', () => {
    const storage = memoryStorage()
    const store = createAppStore(storage)
    const settings = { ...defaultSettings(), hide_debug_tool: true }

    store.commit(UPDATE_SETTINGS, settings)
    expect(JSON.parse(storage.getItem(STORE_KEY)).settings.hide_debug_tool).toBe(true)
    store.commit(TOGGLE_TOOLBAR)
    expect(JSON.parse(storage.getItem(STORE_KEY)).show_toolbar).toBe(true)
    store.commit(SELECT_SERVER, SERVER)
    store.commit(SELECT_DEVICE, DEVICE)
    expect(JSON.parse(storage.getItem(STORE_KEY))).toEqual({
      settings,
      show_toolbar: true,
      selected_server: SERVER,
      selected_device: DEVICE,
    })

    // A new page on the same storage comes back with all of it.
    const reloaded = createAppStore(storage)
    expect(reloaded.state.settings).toEqual(settings)
    expect(reloaded.state.selected_server).toEqual(SERVER)
    expect(reloaded.state.selected_device).toEqual(DEVICE)
    expect(reloaded.state.show_toolbar).toBe(true)
  })

  it('UPDATE_SETTINGS replaces the settings whole', () => {
    const store = createAppStore(memoryStorage())
    store.commit(UPDATE_SETTINGS, { hide_app_info: true })
    expect(store.state.settings).toEqual({ hide_app_info: true })
  })

  it('SELECT_SERVER always clears the chosen device, also for the same server', () => {
    const store = createAppStore(memoryStorage())
    store.commit(SELECT_SERVER, SERVER)
    store.commit(SELECT_DEVICE, DEVICE)
    store.commit(SELECT_SERVER, { ...SERVER })
    expect(store.state.selected_server).toEqual(SERVER)
    expect(store.state.selected_device).toBeNull()

    store.commit(SELECT_DEVICE, DEVICE)
    store.commit(SELECT_SERVER, null)
    expect(store.state.selected_server).toBeNull()
    expect(store.state.selected_device).toBeNull()
  })

  it('TOGGLE_TOOLBAR flips the bar', () => {
    const store = createAppStore(memoryStorage())
    store.commit(TOGGLE_TOOLBAR)
    store.commit(TOGGLE_TOOLBAR)
    store.commit(TOGGLE_TOOLBAR)
    expect(store.state.show_toolbar).toBe(true)
  })
})

describe('restoring a saved state', () => {
  it('gives settings keys an older build did not save their defaults and keeps the rest', () => {
    const saved = {
      settings: { hide_debug_tool: true, collapsed_menu_opacity: 0.5, legacy_key: 'kept' },
      show_toolbar: true,
      selected_server: SERVER,
      extra: [1, 2],
    }
    const store = createAppStore(memoryStorage({ [STORE_KEY]: JSON.stringify(saved) }))
    expect(store.state.settings).toEqual({
      ...defaultSettings(),
      hide_debug_tool: true,
      collapsed_menu_opacity: 0.5,
      legacy_key: 'kept',
    })
    expect(store.state.show_toolbar).toBe(true)
    expect(store.state.selected_server).toEqual(SERVER)
    expect(store.state.selected_device).toBeNull()
    expect(store.state.extra).toEqual([1, 2])
  })

  it.each([
    ['text that is not JSON', '{"settings": {'],
    ['an empty text', ''],
    ['a JSON array', '[1,2]'],
    ['a JSON number', '42'],
    ['JSON null', 'null'],
  ])('starts from the defaults when "hmi-store" holds %s', (_, text) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const store = createAppStore(memoryStorage({ [STORE_KEY]: text }))
    expect(store.state).toEqual(defaultState())
    // The page goes on working and saves a good state over the bad one.
    store.commit(TOGGLE_TOOLBAR)
    warn.mockRestore()
  })

  it.each([
    ['null', 'null'],
    ['a number', '5'],
    ['an array', '[{"hide_app_info":true}]'],
  ])('keeps the default settings when they were saved as %s', (_, settings) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const text = `{"settings":${settings},"show_toolbar":true,"selected_device":{"uuid":"D1"}}`
    const store = createAppStore(memoryStorage({ [STORE_KEY]: text }))
    expect(store.state.settings).toEqual(defaultState().settings)
    expect(store.state.show_toolbar).toBe(true)
    expect(store.state.selected_device).toEqual({ uuid: 'D1' })
    expect(warn).toHaveBeenCalled()
    warn.mockRestore()
  })

  it.each([
    ['server', 'a number', '5'],
    ['server', 'a text', '"10.0.0.5"'],
    ['server', 'an array', `[${JSON.stringify(SERVER)}]`],
    ['server', 'an object without address', '{"name":"forwarder","hmi_port":"8194","mqtt_port":"1884"}'],
    ['server', 'an object with an object for a port', '{"address":"10.0.0.5","hmi_port":{},"mqtt_port":"1884"}'],
    ['device', 'a number', '5'],
    ['device', 'a text', '"dev-1"'],
    ['device', 'an array', `[${JSON.stringify(DEVICE)}]`],
    ['device', 'an object without uuid', '{"friendly_name":"Chiller"}'],
    ['device', 'an object with a number for uuid', '{"uuid":1}'],
  ])('counts a stored %s saved as %s as none chosen and keeps the rest', (which, _, json) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const good = { server: JSON.stringify(SERVER), device: JSON.stringify(DEVICE) }
    const member = (name) => (name === which ? json : good[name])
    const text = `{"show_toolbar":true,"selected_server":${member('server')},"selected_device":${member('device')}}`
    const storage = memoryStorage({ [STORE_KEY]: text })
    const store = createAppStore(storage)
    expect(store.state.selected_server).toEqual(which === 'server' ? null : SERVER)
    expect(store.state.selected_device).toEqual(which === 'device' ? null : DEVICE)
    expect(store.state.show_toolbar).toBe(true)
    expect(warn).toHaveBeenCalledWith(
      `hmi-store holds no entry of the expected shape under "selected_${which}"; none is chosen`,
    )
    // The next save writes the choice as none.
    store.commit(TOGGLE_TOOLBAR)
    expect(JSON.parse(storage.getItem(STORE_KEY))[`selected_${which}`]).toBeNull()
    warn.mockRestore()
  })

  it('takes only own keys from "__proto__" members and leaves Object.prototype alone', () => {
    const text =
      '{"__proto__":{"polluted":1,"show_toolbar":true},' +
      '"settings":{"__proto__":{"hide_app_info":true},"hide_debug_tool":true},' +
      '"extra":{"__proto__":{"polluted":2},"x":1},"constructor":{"polluted":3}}'
    const storage = memoryStorage({ [STORE_KEY]: text })
    const store = createAppStore(storage)

    expect({}.polluted).toBeUndefined()
    expect(Object.prototype).not.toHaveProperty('polluted')
    for (const value of [store.state, store.state.settings, store.state.extra]) {
      expect(Object.getPrototypeOf(value)).toBe(Object.prototype)
      expect(Object.hasOwn(value, '__proto__')).toBe(false)
      expect(value.polluted).toBeUndefined()
    }
    expect(store.state.settings).toEqual({ ...defaultSettings(), hide_debug_tool: true })
    expect(store.state.show_toolbar).toBe(false)
    expect(store.state.extra).toEqual({ x: 1 })
    expect(store.state.selected_server).toBeNull()

    // Restored directly, and merged from JSON read without care, the result is as plain.
    for (const restored of [
      restoreState(defaultState(), text),
      mergeSavedState(defaultState(), JSON.parse(text)),
    ]) {
      expect(Object.getPrototypeOf(restored)).toBe(Object.prototype)
      expect(Object.getPrototypeOf(restored.settings)).toBe(Object.prototype)
      expect(restored.polluted).toBeUndefined()
      expect(restored.settings.hide_app_info).toBe(false)
    }
    store.commit(TOGGLE_TOOLBAR)
    expect(storage.getItem(STORE_KEY)).not.toContain('__proto__')
    expect({}.polluted).toBeUndefined()
  })

  it.each([
    ['saved object keys win, missing keys keep defaults', { a: { x: 1, y: 2 } }, { a: { y: 3 } }, { a: { x: 1, y: 3 } }],
    ['arrays are taken whole', { a: [1, 2, 3] }, { a: [9] }, { a: [9] }],
    ['null is taken as saved', { a: { x: 1 } }, { a: null }, { a: null }],
    ['a scalar replaces an object', { a: { x: 1 } }, { a: 5 }, { a: 5 }],
    ['an object replaces null', { a: null }, { a: { x: 1 } }, { a: { x: 1 } }],
    ['keys only the saved state has remain', { a: 1 }, { b: { c: 2 } }, { a: 1, b: { c: 2 } }],
  ])('merge: %s', (_, defaults, saved, expected) => {
    expect(mergeSavedState(defaults, saved)).toEqual(expected)
  })

  it('changes neither the defaults nor the saved state', () => {
    const defaults = defaultState()
    const saved = { settings: { hide_app_info: true } }
    const merged = restoreState(defaults, JSON.stringify(saved))
    merged.settings.hide_fullscreen = true
    expect(defaults).toEqual(defaultState())
  })
})

describe('the in-memory copy of local storage', () => {
  it('reads local storage once, then serves the copy; writes go to both', () => {
    const storage = memoryStorage({ k: 'v1' })
    const cached = new CachedStorage(storage)
    expect(cached.getItem('k')).toBe('v1')
    expect(cached.getItem('k')).toBe('v1')
    expect(storage.reads).toBe(1)

    cached.setItem('k', 'v2')
    expect(cached.getItem('k')).toBe('v2')
    expect(storage.getItem('k')).toBe('v2')
  })

  it('keeps reading local storage while the key is absent', () => {
    const storage = memoryStorage()
    const cached = new CachedStorage(storage)
    expect(cached.getItem('k')).toBeNull()
    storage.setItem('k', 'late')
    expect(cached.getItem('k')).toBe('late')
  })

  it('serves the page when local storage fails', () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const broken = {
      getItem() {
        throw new Error('denied')
      },
      setItem() {
        throw new Error('quota')
      },
    }
    const store = createAppStore(broken)
    expect(store.state).toEqual(defaultState())
    store.commit(TOGGLE_TOOLBAR)
    expect(store.state.show_toolbar).toBe(true)
    error.mockRestore()
  })
})
