// The viewer screen: the view frame, its placeholder, and the frame's size and scaling driven by
// the view's messages (outside the shell, where the window operations are skipped).
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import ElementPlus from 'element-plus'
import HMIWrapper from './HMIWrapper.vue'
import { createAppStore, defaultSettings, SELECT_DEVICE, SELECT_SERVER, STORE_KEY } from '../store/index.js'
import { HTTP_KEY } from '../api/client.js'
import { fakeHttp } from '../../tests/unit/fake_http.js'

let wrapper
let viewWindow
let stranger
let descriptor

function memoryStorage(saved) {
  const items = new Map(saved ? [[STORE_KEY, JSON.stringify(saved)]] : [])
  return { getItem: (k) => items.get(k) ?? null, setItem: (k, v) => items.set(k, v), removeItem: (k) => items.delete(k) }
}

beforeEach(() => {
  // jsdom gives object elements no browsing context: stand in with the windows of two iframes,
  // one as the view's content window and one as some other window.
  const frames = [document.createElement('iframe'), document.createElement('iframe')]
  frames.forEach((frame) => document.body.appendChild(frame))
  viewWindow = frames[0].contentWindow
  stranger = frames[1].contentWindow
  descriptor = Object.getOwnPropertyDescriptor(HTMLObjectElement.prototype, 'contentWindow')
  Object.defineProperty(HTMLObjectElement.prototype, 'contentWindow', { configurable: true, get: () => viewWindow })
  window.innerWidth = 1000
  window.innerHeight = 1536
})

afterEach(() => {
  wrapper?.unmount()
  if (descriptor) {
    Object.defineProperty(HTMLObjectElement.prototype, 'contentWindow', descriptor)
  } else {
    delete HTMLObjectElement.prototype.contentWindow
  }
  document.body.innerHTML = ''
})

let store

async function mountViewer(saved, routes = {}) {
  const http = fakeHttp({ 'POST /api/v1/management': '', ...routes })
  store = createAppStore(memoryStorage(saved))
  wrapper = mount(HMIWrapper, {
    global: { plugins: [ElementPlus, store], provide: { [HTTP_KEY]: http } },
    attachTo: document.body,
  })
  await flushPromises()
  return http
}

function post(data, source = viewWindow) {
  window.dispatchEvent(new MessageEvent('message', { data, source }))
  return flushPromises()
}

describe('the view frame', () => {
  it('is an object element for the selected view, with the placeholder as fallback', async () => {
    await mountViewer()
    const frame = wrapper.find('object#hmiView')
    expect(frame.attributes('type')).toBe('text/html')
    expect(frame.element.data).toBe('http://127.0.0.1:8149/view/index.html')
    expect(frame.attributes('width')).toBeUndefined()
    expect(frame.attributes('height')).toBeUndefined()
    expect(frame.element.style.transform).toBe('none')
    expect(frame.find('.placeholder').text().replace(/\s+/g, ' ')).toBe('界面未配置，请前往 HMI界面管理后台 进行设置。')
  })

  it('takes the canvas size and is drawn at the window height, centred', async () => {
    await mountViewer()
    await post({ action: 'canvas_size', data: { width: '1024', height: '768' } })
    const frame = wrapper.find('object#hmiView')
    expect(frame.attributes('width')).toBe('1024')
    expect(frame.attributes('height')).toBe('768')
    expect(frame.element.style.transform).toBe('scale(2) translateX(-262px)')
  })

  it('follows window resizes', async () => {
    await mountViewer()
    await post({ action: 'canvas_size', data: { width: 1024, height: 768 } })
    window.innerWidth = 1024
    window.innerHeight = 768
    window.dispatchEvent(new Event('resize'))
    await flushPromises()
    expect(wrapper.find('object#hmiView').element.style.transform).toBe('none')
  })

  it('stays usable after a canvas size without whole values', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    await mountViewer()
    await post({ action: 'canvas_size', data: { width: 'auto', height: '0' } })
    const frame = wrapper.find('object#hmiView')
    expect(frame.attributes('height')).toBeUndefined()
    expect(frame.element.style.transform).toBe('none')
    warn.mockRestore()
  })

  it('answers dom_ready from the view only', async () => {
    const server = { name: 'Sim', address: '127.0.0.1', hmi_port: '8194', mqtt_port: '1884' }
    const device = { uuid: 'dev-1', friendly_name: 'Chiller' }
    await mountViewer({ selected_server: server, selected_device: device })
    const answered = vi.spyOn(viewWindow, 'postMessage')
    await post({ action: 'dom_ready' }, stranger)
    expect(answered).not.toHaveBeenCalled()
    await post({ action: 'dom_ready' })
    expect(answered).toHaveBeenCalledWith({ address: '127.0.0.1', hmi_port: '8194', mqtt_port: '1884', uuid: 'dev-1' }, '*')
  })
})

describe('the management link', () => {
  // Outside a shell window (as here) the page opens the management page itself, in a new tab,
  // whatever the setting says; the shell's ways are in pages.test.js.
  it.each([false, true])('with open_management_in_browser %s opens "#/manage" in a new tab', async (inBrowser) => {
    const open = vi.spyOn(window, 'open').mockImplementation(() => null)
    const http = await mountViewer({ settings: { ...defaultSettings(), open_management_in_browser: inBrowser } })
    const before = http.calls.length
    await wrapper.find('.management-link').trigger('click')
    await flushPromises()
    expect(http.sent().slice(before)).toEqual([])
    expect(open).toHaveBeenCalledWith(`${window.location.origin}${window.location.pathname}#/manage`, '_blank')
    open.mockRestore()
  })
})

describe('the link of the shown device', () => {
  const SERVER = { name: 'Sim', address: '127.0.0.1', hmi_port: '8194', mqtt_port: '1884' }
  const DEVICE = { uuid: 'dev-1', friendly_name: 'Chiller' }
  const OTHER_SERVER = { name: 'Other', address: '10.0.0.9', hmi_port: '8194', mqtt_port: '1884' }
  const status = (tunnel) => ({ 'GET /api/v1/bridge/status': { success: true, message: '', data: { tunnels: [tunnel] } } })
  const tunnel = (overrides) => ({ id: 'dev-1', server: '127.0.0.1:1884', connected: true, last_message_age_ms: 300, ...overrides })
  const dot = () => wrapper.find('.toolbar-collapsed .link-dot')

  it('stays with the view\'s device when another server is chosen, and moves with the next device the view is told', async () => {
    const other = { uuid: 'dev-2', friendly_name: 'Pump' }
    await mountViewer({ selected_server: SERVER, selected_device: DEVICE }, status(tunnel()))
    expect(dot().attributes('data-state')).toBe('online')

    store.commit(SELECT_SERVER, OTHER_SERVER)
    await flushPromises()
    expect(store.state.selected_device).toBeNull()
    expect(dot().attributes('data-state')).toBe('online')

    // The view starts again (the page reloads in practice) and is told the new choice.
    store.commit(SELECT_SERVER, SERVER)
    store.commit(SELECT_DEVICE, other)
    await post({ action: 'dom_ready' })
    await flushPromises()
    expect(dot().attributes('data-state')).toBe('offline')
  })

  it.each([
    ['data flows', tunnel(), null],
    ['data stopped 25 s ago', tunnel({ last_message_age_ms: 25_000 }), /^数据已停滞 2[56] 秒 · 设备 dev-1 · 代理 127\.0\.0\.1:1884$/],
    ['stopped 11 s ago, stale for 1 s only', tunnel({ last_message_age_ms: 11_000 }), null],
  ])('the banner when %s', async (_, found, text) => {
    await mountViewer({ selected_server: SERVER, selected_device: DEVICE }, status(found))
    const banner = wrapper.find('.link-banner')
    expect(banner.exists()).toBe(text !== null)
    if (text) {
      expect(banner.text()).toMatch(text)
      expect(banner.attributes('data-state')).toBe('stale')
    }
  })

  it('without a chosen device shows neither banner nor asks for the status', async () => {
    const http = await mountViewer({ selected_server: SERVER }, status(tunnel({ connected: false })))
    expect(http.sent()).not.toContain('GET /api/v1/bridge/status')
    expect(wrapper.find('.link-banner').exists()).toBe(false)
  })
})
