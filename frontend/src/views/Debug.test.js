// The debug panel as a component, fed by a stand-in for the current-data WebSocket.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import ElementPlus from 'element-plus'
import Debug from './Debug.vue'
import { HTTP_KEY } from '../api/client.js'
import { fakeHttp } from '../../tests/unit/fake_http.js'

class FakeSocket {
  static opened = []
  constructor(url) {
    this.url = url
    FakeSocket.opened.push(this)
  }
  close() {}
}

let wrapper
beforeEach(() => {
  FakeSocket.opened = []
  vi.stubGlobal('WebSocket', FakeSocket)
  vi.spyOn(console, 'log').mockImplementation(() => {})
})
afterEach(() => {
  wrapper?.unmount()
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
  document.body.innerHTML = ''
})

async function mountPanel() {
  wrapper = mount(Debug, { global: { plugins: [ElementPlus], provide: { [HTTP_KEY]: fakeHttp() } }, attachTo: document.body })
  await flushPromises()
  return FakeSocket.opened[0]
}

async function receive(socket, data) {
  socket.onmessage({ data: JSON.stringify({ action: 'data', uuid: 'dev-1', data }) })
  await flushPromises()
}

const deviceCount = () => wrapper.find('.device-count').text()

describe('debug panel', () => {
  it('connects to the current-data stream and lists device data newest first', async () => {
    const socket = await mountPanel()
    expect(socket.url).toBe('ws://127.0.0.1:8149/ws/current')
    expect(deviceCount()).toBe('来自设备 (0 条)')
    expect(wrapper.find('.view-count').text()).toBe('界面下发 (0 条)')
    await receive(socket, { n: 1 })
    await receive(socket, { n: 2 })
    expect(deviceCount()).toBe('来自设备 (2 条)')

    const entries = wrapper.findAll('.device-list .debug-entry')
    expect(entries.map((e) => JSON.parse(e.find('.entry-content').text()).data.n)).toEqual([2, 1])
    expect(entries[0].find('.entry-time').text()).toMatch(/^\[\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d\.\d{3}\]$/)
    const type = entries[0].find('.entry-type')
    expect(type.text()).toBe('<来自设备>')
    expect(type.element.style.color).toBe('rgb(0, 79, 184)')
  })

  it('pauses and resumes with the record switch; the repeat box is on at first', async () => {
    const socket = await mountPanel()
    expect(wrapper.find('.skip-repeats input').element.checked).toBe(true)
    const recordSwitch = () => wrapper.find('.record-switch')
    expect(recordSwitch().text()).toBe('停止记录')
    await recordSwitch().trigger('click')
    expect(recordSwitch().text()).toBe('继续记录')
    await receive(socket, { n: 1 })
    expect(deviceCount()).toBe('来自设备 (0 条)')
    await recordSwitch().trigger('click')
    await receive(socket, { n: 1 })
    await receive(socket, { n: 1 })
    expect(deviceCount()).toBe('来自设备 (1 条)')
  })

  it('clears both lists at once', async () => {
    const socket = await mountPanel()
    await receive(socket, { n: 1 })
    await wrapper.find('.clear-button').trigger('click')
    expect(deviceCount()).toBe('来自设备 (0 条)')
    expect(wrapper.findAll('.debug-entry')).toHaveLength(0)
  })
})
