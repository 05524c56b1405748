// The top bar as a component: its two forms, its buttons, and the start-up sequence.
import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import ElementPlus from 'element-plus'
import Toolbar from './Toolbar.vue'
import { visibleButtons, expandedOpacity, collapsedOpacity } from './buttons.js'
import { createAppStore, defaultSettings, STORE_KEY } from '../../store/index.js'
import { HTTP_KEY } from '../../api/client.js'
import { fakeHttp } from '../../../tests/unit/fake_http.js'

const SERVER = { name: 'Sim', address: '127.0.0.1', hmi_port: '8194', mqtt_port: '1884' }
const DEVICE = { uuid: 'dev-1', friendly_name: 'Chiller' }
const FORWARDERS = [
  { friendly_name: 'Sim', address: '127.0.0.1', hmi_port: '8194', mqtt_port: '1884', arch: 'amd64' },
  { friendly_name: '', address: '127.0.0.1', hmi_port: '8194', mqtt_port: '1884', arch: '' },
]
const ROUTES = {
  'POST /api/v1/user/logout': { success: true },
  'GET /api/v1/version': { build_date: '2024-12-24T08:11:08Z', git_commit: '6f42766', version: 'v2.0.0-beta.12' },
  'GET /api/v1/discovery/forwarders': FORWARDERS,
  'GET http://127.0.0.1:8194/mqtt_list': [DEVICE, { uuid: 'dev-2', friendly_name: 'Pump' }],
  'GET /api/v1/user/list': { success: true, data: { users: [{ id: 1, name: '超级管理员', level: 99, is_admin: true }] } },
  'GET /api/v1/views/current_info': { success: true, data: { view_info: { id: 'v1' }, alarm_definitions: [] } },
  'POST http://127.0.0.1:8194/api/v1/alarm/update_defs': '',
}

// The start-up sequence's requests: everything but the link dot's own status polls.
const STATUS_REQUEST = 'GET /api/v1/bridge/status'
const startUpRequests = (http) => http.sent().filter((request) => request !== STATUS_REQUEST)

function storage(saved) {
  const items = new Map(saved ? [[STORE_KEY, JSON.stringify(saved)]] : [])
  return {
    getItem: (key) => items.get(key) ?? null,
    setItem: (key, value) => items.set(key, value),
    removeItem: (key) => items.delete(key),
  }
}

let wrapper
afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
})

async function mountToolbar(saved, routes = ROUTES) {
  const http = fakeHttp({ ...routes })
  const store = createAppStore(storage(saved))
  const reload = vi.fn()
  wrapper = mount(Toolbar, {
    props: { reload },
    global: { plugins: [ElementPlus, store], provide: { [HTTP_KEY]: http } },
    attachTo: document.body,
  })
  await flushPromises()
  return { http, store, reload, wrapper }
}

describe('start-up sequence', () => {
  it('logs out, then fetches version, servers, devices, users and pushes the alarms', async () => {
    const { http } = await mountToolbar({ selected_server: SERVER, selected_device: DEVICE })
    expect(startUpRequests(http)).toEqual([
      'POST /api/v1/user/logout',
      'GET /api/v1/version',
      'GET /api/v1/discovery/forwarders',
      'GET http://127.0.0.1:8194/mqtt_list',
      'GET /api/v1/user/list',
      'GET /api/v1/views/current_info',
      'POST http://127.0.0.1:8194/api/v1/alarm/update_defs',
    ])
  })

  it.each([
    ['another name', { ...SERVER, name: 'Old name' }],
    ['a port as a number', { ...SERVER, hmi_port: 8194 }],
    ['another address (it is offered no more)', { ...SERVER, address: '10.9.9.9' }],
  ])('stops after the server list when the stored server is announced with %s', async (_, server) => {
    const { http, store } = await mountToolbar({ selected_server: server, selected_device: DEVICE })
    expect(startUpRequests(http)).toEqual(['POST /api/v1/user/logout', 'GET /api/v1/version', 'GET /api/v1/discovery/forwarders'])
    // The stored choice stays.
    expect(store.state.selected_server).toEqual(server)
    expect(store.state.selected_device).toEqual(DEVICE)
  })

  it('stops after the device list when the stored device is offered no more', async () => {
    const gone = { uuid: 'dev-gone', friendly_name: 'Removed' }
    const { http, store } = await mountToolbar({ selected_server: SERVER, selected_device: gone })
    expect(startUpRequests(http)).toEqual([
      'POST /api/v1/user/logout',
      'GET /api/v1/version',
      'GET /api/v1/discovery/forwarders',
      'GET http://127.0.0.1:8194/mqtt_list',
    ])
    expect(store.state.selected_device).toEqual(gone)
  })

  it('on a first start sends no logout and fetches no devices', async () => {
    const { http } = await mountToolbar()
    expect(http.sent()).toEqual(['GET /api/v1/version', 'GET /api/v1/discovery/forwarders'])
  })
})

describe('forms', () => {
  it('a first start shows the collapsed form, with the corner group at its opacity', async () => {
    await mountToolbar()
    expect(wrapper.find('.toolbar-expanded').exists()).toBe(false)
    const corner = wrapper.find('.toolbar-collapsed')
    expect(corner.exists()).toBe(true)
    expect(corner.attributes('style')).toContain('opacity: 0.7')
    expect(wrapper.find('.collapsed-device-select').exists()).toBe(false)
  })

  it('expanding fetches the servers and shows the bar opaque; collapsing shows the corner opaque', async () => {
    const { http, store } = await mountToolbar({ settings: { ...defaultSettings(), fade_toolbar_when_mouse_leave: true } })
    const before = http.calls.length
    await wrapper.find('.expand-button').trigger('click')
    await flushPromises()
    expect(store.state.show_toolbar).toBe(true)
    expect(http.sent().slice(before)).toEqual(['GET /api/v1/discovery/forwarders'])
    expect(wrapper.find('.toolbar-expanded').attributes('style')).toContain('opacity: 1')
    await wrapper.find('.toolbar-expanded').trigger('mouseleave')
    expect(wrapper.find('.toolbar-expanded').attributes('style')).toContain('opacity: 0.3')

    await wrapper.find('.collapse-button').trigger('click')
    await flushPromises()
    expect(store.state.show_toolbar).toBe(false)
    expect(wrapper.find('.toolbar-collapsed').attributes('style')).toContain('opacity: 1')
  })

  it('the collapsed form carries a device selector of the configured width when asked to', async () => {
    await mountToolbar({ settings: { ...defaultSettings(), show_device_selector: true, collapsed_device_selector_width: 320 } })
    expect(wrapper.find('.collapsed-device-select').attributes('style')).toContain('width: 320px')
  })

  it.each([
    [{}, ['fullscreen-button', 'reload-button', 'version-button', 'debug-button', 'management-button', 'settings-button', 'collapse-button']],
    [
      { hide_fullscreen: true, hide_app_info: true, hide_debug_tool: true, hide_management_button: true, hide_settings: true },
      ['reload-button', 'collapse-button'],
    ],
  ])('the expanded bar with settings %j shows %j', async (overrides, shown) => {
    await mountToolbar({ show_toolbar: true, settings: { ...defaultSettings(), ...overrides } })
    const generic = ['el-button', 'bar-button', 'icon-button']
    const buttons = wrapper
      .findAll('.right-group .icon-button')
      .map((button) => button.classes().find((name) => name.endsWith('-button') && !generic.includes(name)))
    expect(buttons).toEqual(shown)
    expect(wrapper.find('.user-name').text()).toBe('未登录')
  })

  it('Ctrl+M opens the manual server dialog', async () => {
    await mountToolbar()
    expect(document.querySelector('.manual-server-dialog')).toBeNull()
    window.dispatchEvent(new KeyboardEvent('keyup', { keyCode: 77, ctrlKey: true }))
    await flushPromises()
    expect(document.querySelector('.manual-server-dialog')).not.toBeNull()
  })
})

describe('device selector', () => {
  // Opens the expanded bar's device selector; its dropdown is drawn under <body>.
  async function openDevices() {
    await wrapper.find('.expanded-device-select .el-select__wrapper').trigger('click')
    await flushPromises()
    return [...document.querySelectorAll('.el-select-dropdown')].at(-1)
  }

  it.each([
    ['a forwarder that cannot be reached', {}, '无法连接转发器 127.0.0.1:8194', true],
    ['a forwarder without devices', { 'GET http://127.0.0.1:8194/mqtt_list': [] }, '无数据', false],
  ])('says so for %s', async (_, forwarder, text, isError) => {
    const { 'GET http://127.0.0.1:8194/mqtt_list': _devices, ...routes } = ROUTES
    await mountToolbar({ show_toolbar: true, selected_server: SERVER }, { ...routes, ...forwarder })
    const empty = (await openDevices()).querySelector('.device-empty')
    expect(empty.textContent.trim()).toBe(text)
    expect(empty.classList.contains('is-error')).toBe(isError)
  })

  it('gives each option its whole label as a tooltip', async () => {
    await mountToolbar({ show_toolbar: true, selected_server: SERVER })
    const options = [...(await openDevices()).querySelectorAll('.device-option')]
    expect(options.map((option) => option.getAttribute('title'))).toEqual(['Chiller (dev-1)', 'Pump (dev-2)'])
  })
})

describe('link dot', () => {
  const tunnel = (overrides) => ({ id: DEVICE.uuid, server: '127.0.0.1:1884', connected: true, last_message_age_ms: 400, ...overrides })
  const statusReply = (...tunnels) => ({ success: true, message: '', data: { tunnels } })

  it.each([
    ['connected with recent data', 'online', '设备在线', [tunnel()]],
    ['connected, last data 10 s ago', 'stale', '数据停滞', [tunnel({ last_message_age_ms: 10_000 })]],
    ['not connected', 'offline', '未连接', [tunnel({ connected: false })]],
    ['only another broker\'s tunnel', 'offline', '未连接', [tunnel({ server: '127.0.0.1:1885' })]],
  ])('%s: both forms show %s', async (_, state, text, tunnels) => {
    const { http } = await mountToolbar(
      { selected_server: SERVER, selected_device: DEVICE, settings: { ...defaultSettings(), show_device_selector: true } },
      { ...ROUTES, [STATUS_REQUEST]: statusReply(...tunnels) },
    )
    expect(http.sent()).toContain(STATUS_REQUEST)
    const collapsed = wrapper.find('.toolbar-collapsed .link-dot')
    expect(collapsed.attributes('data-state')).toBe(state)
    expect(collapsed.attributes('aria-label')).toBe(text)

    await wrapper.find('.expand-button').trigger('click')
    await flushPromises()
    const expanded = wrapper.find('.left-group .link-dot')
    expect(expanded.attributes('data-state')).toBe(state)
    expect(expanded.attributes('aria-label')).toBe(text)
  })

  it('without a chosen device it is red and asks nothing', async () => {
    const { http } = await mountToolbar({ selected_server: SERVER }, { ...ROUTES, [STATUS_REQUEST]: statusReply(tunnel()) })
    expect(http.sent()).not.toContain(STATUS_REQUEST)
    expect(wrapper.find('.link-dot').attributes('data-state')).toBe('offline')
  })
})

describe('visibleButtons', () => {
  const settings = (overrides) => ({ ...defaultSettings(), ...overrides })
  it.each([
    ['defaults, nobody logged in', settings({}), false, { users: false, fullscreen: true, version: true, debug: true, management: true, settings: true }],
    ['hide_settings for an ordinary user', settings({ hide_settings: true }), false, { users: false, fullscreen: true, version: true, debug: true, management: true, settings: false }],
    ['hide_settings for a superuser', settings({ hide_settings: true }), true, { users: true, fullscreen: true, version: true, debug: true, management: true, settings: true }],
    ['everything hidden', settings({ hide_fullscreen: true, hide_app_info: true, hide_debug_tool: true, hide_management_button: true }), false, { users: false, fullscreen: false, version: false, debug: false, management: false, settings: true }],
  ])('%s', (_, s, superuser, expected) => {
    expect(visibleButtons(s, superuser)).toEqual(expected)
  })
})

describe('opacity rules', () => {
  it.each([
    [{ fade_toolbar_when_mouse_leave: false, fade_toolbar_opacity: 0.3 }, false, 1],
    [{ fade_toolbar_when_mouse_leave: true, fade_toolbar_opacity: 0.3 }, false, 0.3],
    [{ fade_toolbar_when_mouse_leave: true, fade_toolbar_opacity: 0.3 }, true, 1],
  ])('expanded %j, pointer inside %s → %f', (s, inside, expected) => {
    expect(expandedOpacity(s, inside)).toBe(expected)
  })
  it.each([
    [false, 0.7],
    [true, 1],
  ])('collapsed, pointer inside %s → %f', (inside, expected) => {
    expect(collapsedOpacity({ collapsed_menu_opacity: 0.7 }, inside)).toBe(expected)
  })
})
