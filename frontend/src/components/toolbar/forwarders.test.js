// Choosing a forwarder and a device, and the alarm definitions handed to the forwarder.
import { describe, expect, it, vi } from 'vitest'
import { useForwarders } from './forwarders.js'
import { fakeHttp, fakeStore, networkError } from '../../../tests/unit/fake_http.js'

const SERVER = { name: 'Sim', address: '127.0.0.1', hmi_port: '8194', mqtt_port: '1884' }
const DEVICE = { uuid: 'sim chiller/01', friendly_name: '模拟冷水机组 1' }
const FORWARDER = 'http://127.0.0.1:8194'
const CHANGE = `/api/v1/views/change/${encodeURIComponent(DEVICE.uuid)}`
const CURRENT_INFO = {
  success: true,
  message: '',
  data: { view_info: { id: 'sample' }, alarm_definitions: [{ type: 'bit', field: 'data_1' }] },
}

function setup(routes, state = {}, beforeChange = undefined) {
  const http = fakeHttp(routes)
  const store = fakeStore({ selected_server: SERVER, selected_device: null, ...state })
  const reload = vi.fn()
  const forwarders = useForwarders({ http, store, reload, beforeChange })
  return { http, store, reload, forwarders }
}

describe('selectDevice', () => {
  it('changes the view, pushes the alarm definitions, then reloads, in that order', async () => {
    const order = []
    const { http, store, reload, forwarders } = setup({
      [`GET ${CHANGE}`]: () => order.push('change') && { success: true },
      'GET /api/v1/views/current_info': () => order.push('info') && CURRENT_INFO,
      [`POST ${FORWARDER}/api/v1/alarm/update_defs`]: () => order.push('push') && {},
    })
    reload.mockImplementation(() => order.push('reload'))
    await forwarders.selectDevice(DEVICE)
    expect(store.state.selected_device).toEqual(DEVICE)
    expect(order).toEqual(['change', 'info', 'push', 'reload'])
    const push = http.calls.at(-1).payload
    expect(push).toMatchObject({ uuid: DEVICE.uuid, view_id: 'sample' })
    expect(JSON.parse(push.defs)).toEqual([{ type: 'bit', field: 'data_1', uuid: DEVICE.uuid, view_id: 'sample' }])
  })

  it('stops after a failed view change: no push, no reload', async () => {
    const { http, reload, forwarders } = setup({
      [`GET ${CHANGE}`]: () => {
        throw networkError()
      },
    })
    await forwarders.selectDevice(DEVICE)
    expect(http.sent()).toEqual([`GET ${CHANGE}`])
    expect(reload).not.toHaveBeenCalled()
  })

  it.each([
    ['the forwarder does not answer', { 'GET /api/v1/views/current_info': CURRENT_INFO }, true],
    ['no view is selected', { 'GET /api/v1/views/current_info': { success: false, message: 'no view selected' } }, false],
    ['the local server does not answer', {}, false],
  ])('reloads even when %s', async (_, routes, pushes) => {
    const { reload, http, forwarders } = setup({ [`GET ${CHANGE}`]: { success: true }, ...routes })
    await forwarders.selectDevice(DEVICE)
    expect(reload).toHaveBeenCalledTimes(1)
    expect(http.sent().includes(`POST ${FORWARDER}/api/v1/alarm/update_defs`)).toBe(pushes)
  })
})

describe('selectServer', () => {
  it('clears the device and its list, then fetches the new server\'s devices', async () => {
    const other = { ...SERVER, address: '10.0.0.9', hmi_port: '9000' }
    const devices = [{ uuid: 'x', friendly_name: 'X' }]
    let whenFetched
    const { store, forwarders, http } = setup(
      {
        'GET http://10.0.0.9:9000/mqtt_list': () => {
          whenFetched = { device: store.state.selected_device, list: [...forwarders.deviceList.value] }
          return devices
        },
      },
      { selected_device: DEVICE },
    )
    forwarders.deviceList.value = [DEVICE]
    await forwarders.selectServer(other)
    expect(whenFetched).toEqual({ device: null, list: [] })
    expect(forwarders.deviceList.value).toEqual(devices)
    expect(http.sent()).toEqual(['GET http://10.0.0.9:9000/mqtt_list'])
  })

  it('leaves the device list empty when the forwarder does not answer', async () => {
    const { forwarders } = setup({})
    forwarders.deviceList.value = [DEVICE]
    await forwarders.selectServer(SERVER)
    expect(forwarders.deviceList.value).toEqual([])
  })
})

describe('before a change', () => {
  // What the hook saw, and what it finished before: the login ends on the old choice.
  it.each([
    ['a server', (forwarders) => forwarders.selectServer({ ...SERVER, address: '10.0.0.9' }), 'selected_server'],
    ['a device', (forwarders) => forwarders.selectDevice({ uuid: 'other', friendly_name: 'Other' }), 'selected_device'],
  ])('choosing %s waits for the hook, which still sees the old choice', async (_, choose, key) => {
    const seen = []
    let store
    let finish
    const hook = () => {
      seen.push({ server: store.state.selected_server, device: store.state.selected_device })
      return new Promise((resolve) => (finish = resolve))
    }
    const made = setup({ [`GET ${CHANGE}`]: { success: true } }, { selected_device: DEVICE }, hook)
    store = made.store
    const before = store.state[key]
    const pending = choose(made.forwarders)
    await Promise.resolve()
    expect(seen).toEqual([{ server: SERVER, device: DEVICE }])
    expect(store.state[key]).toBe(before)
    expect(made.http.calls).toEqual([])
    finish()
    await pending
    expect(store.state[key]).not.toBe(before)
  })
})

describe('the device list\'s failure text', () => {
  const UNREACHABLE = '无法连接转发器 127.0.0.1:8194'

  it('names the forwarder that cannot be reached, and goes once it answers', async () => {
    const routes = {}
    const { forwarders } = setup(routes)
    await forwarders.refreshDeviceList()
    expect(forwarders.deviceListError.value).toBe(UNREACHABLE)
    routes[`GET ${FORWARDER}/mqtt_list`] = []
    await forwarders.refreshDeviceList()
    expect(forwarders.deviceListError.value).toBeNull()
    expect(forwarders.deviceList.value).toEqual([])
  })

  it('goes with the server that failed', async () => {
    const { forwarders } = setup({ 'GET http://10.0.0.9:9000/mqtt_list': [DEVICE] })
    await forwarders.refreshDeviceList()
    expect(forwarders.deviceListError.value).toBe(UNREACHABLE)
    await forwarders.selectServer({ ...SERVER, address: '10.0.0.9', hmi_port: '9000' })
    expect(forwarders.deviceListError.value).toBeNull()
    expect(forwarders.deviceList.value).toEqual([DEVICE])
  })
})

describe('lists', () => {
  it('keep their contents when a request fails', async () => {
    const { forwarders } = setup({})
    forwarders.serverList.value = [SERVER]
    forwarders.deviceList.value = [DEVICE]
    await forwarders.refreshServerList()
    await forwarders.refreshDeviceList()
    expect(forwarders.serverList.value).toEqual([SERVER])
    expect(forwarders.deviceList.value).toEqual([DEVICE])
  })

  it('fetch no devices without a chosen server', async () => {
    const { forwarders, http } = setup({}, { selected_server: null })
    await forwarders.refreshDeviceList()
    expect(http.calls).toEqual([])
  })

  it('offer a server entered by hand, under its default name, until the page reloads', async () => {
    const discovered = [{ friendly_name: 'Sim', address: '127.0.0.1', hmi_port: '8194', mqtt_port: '1884', arch: 'amd64' }]
    const { forwarders, http } = setup(
      { 'GET /api/v1/discovery/forwarders': discovered, [`GET ${FORWARDER}/mqtt_list`]: [DEVICE] },
      { selected_server: SERVER },
    )
    forwarders.manualServerForm.value.address = '10.1.2.3'
    await forwarders.addManualServer()
    const manual = { name: '手动添加服务器', address: '10.1.2.3', hmi_port: 8194, mqtt_port: 1884 }
    expect(forwarders.serverList.value).toEqual([manual])
    // The form keeps what was entered (the name included) for the next opening.
    expect(forwarders.manualServerForm.value.name).toBe('手动添加服务器')
    // The chosen server's devices are fetched again.
    expect(http.sent()).toEqual([`GET ${FORWARDER}/mqtt_list`])

    await forwarders.refreshServerList()
    expect(forwarders.serverList.value).toEqual([SERVER, manual])
  })
})
