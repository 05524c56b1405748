// The message bridge between the viewer page and the hosted view.
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { connectionMessage, createViewBridge, heightAllowance, isFromFrame } from './bridge.js'

const SERVER = { name: 'fwd', address: '192.168.1.20', hmi_port: '8194', mqtt_port: '1884' }
const DEVICE = { uuid: 'dev-7', friendly_name: 'Pump' }

function fakeShell({ available = true, maximised = false, fullscreen = false, os = 'windows' } = {}) {
  return {
    available,
    Window: {
      isMaximised: vi.fn(async () => maximised),
      isFullscreen: vi.fn(async () => fullscreen),
      setSize: vi.fn(async () => null),
    },
    SystemInfoService: { OSName: vi.fn(async () => os) },
    emit: vi.fn(async () => null),
  }
}

function setup({ shell = fakeShell(), server = SERVER, device = DEVICE, autoResize = true } = {}) {
  const frame = { postMessage: vi.fn() }
  const store = {
    state: {
      selected_server: server,
      selected_device: device,
      settings: { auto_resize_window_to_canvas: autoResize },
    },
  }
  const log = { log: vi.fn(), warn: vi.fn(), error: vi.fn() }
  const resizeFrame = vi.fn()
  const onMessage = createViewBridge({ frameWindow: () => frame, store, resizeFrame, shell, log })
  const fromFrame = (data) => onMessage({ source: frame, data })
  return { frame, store, log, resizeFrame, shell, onMessage, fromFrame }
}

describe('connectionMessage', () => {
  it.each([
    ['no vnode members', {}],
    ['an empty vnode_root', { vnode_root: '', vnode_id: 'n1' }],
    ['a null vnode_root', { vnode_root: null }],
  ])('has exactly address, ports and uuid for a device with %s', (_, extra) => {
    expect(connectionMessage(SERVER, { ...DEVICE, ...extra })).toStrictEqual({
      address: '192.168.1.20',
      hmi_port: '8194',
      mqtt_port: '1884',
      uuid: 'dev-7',
    })
  })

  it('adds vnode_id and vnode_root for a virtual node, and passes ports as stored', () => {
    const manual = { name: 'm', address: '10.1.1.1', hmi_port: 8194, mqtt_port: 1884 }
    expect(connectionMessage(manual, { ...DEVICE, vnode_root: 'vorlan-1', vnode_id: 'n2' })).toStrictEqual({
      address: '10.1.1.1',
      hmi_port: 8194,
      mqtt_port: 1884,
      uuid: 'dev-7',
      vnode_id: 'n2',
      vnode_root: 'vorlan-1',
    })
  })
})

describe('origin check', () => {
  it('accepts only the frame content window', () => {
    const frame = {}
    expect(isFromFrame({ source: frame }, frame)).toBe(true)
    expect(isFromFrame({ source: {} }, frame)).toBe(false)
    expect(isFromFrame({ source: null }, null)).toBe(false)
  })

  it.each([
    ['another window', () => ({})],
    ['a frame inside the view', () => ({ parent: 'frame' })],
    ['no source at all', () => null],
  ])('ignores every message from %s without a trace', async (_, source) => {
    const { onMessage, frame, log, resizeFrame, shell } = setup()
    for (const data of [{ action: 'dom_ready' }, { action: 'canvas_size', data: { width: 10, height: 10 } }, { action: 'update' }, { action: 'bogus' }]) {
      await onMessage({ source: source(), data })
    }
    expect(frame.postMessage).not.toHaveBeenCalled()
    expect(resizeFrame).not.toHaveBeenCalled()
    expect(shell.emit).not.toHaveBeenCalled()
    expect(shell.Window.isMaximised).not.toHaveBeenCalled()
    expect(log.warn).not.toHaveBeenCalled()
  })
})

describe('dom_ready', () => {
  it('answers with the connection message, to any origin, every time', () => {
    const { fromFrame, frame } = setup()
    fromFrame({ action: 'dom_ready' })
    fromFrame({ action: 'dom_ready' })
    expect(frame.postMessage).toHaveBeenCalledTimes(2)
    expect(frame.postMessage).toHaveBeenLastCalledWith(connectionMessage(SERVER, DEVICE), '*')
  })

  it.each([
    ['a server but no device', SERVER, null],
    ['no server', null, null],
  ])('sends nothing with %s chosen', (_, server, device) => {
    const { fromFrame, frame } = setup({ server, device })
    fromFrame({ action: 'dom_ready' })
    expect(frame.postMessage).not.toHaveBeenCalled()
  })

  // Choices as local storage may hand them back: each counts as no choice at all.
  const { address: _address, ...serverWithoutAddress } = SERVER
  const { hmi_port: _hmiPort, ...serverWithoutHmiPort } = SERVER
  it.each([
    ['a server saved as a number', 5, DEVICE],
    ['a server saved as its address text', '192.168.1.20', DEVICE],
    ['a server saved as an array', [SERVER], DEVICE],
    ['a server saved as true', true, DEVICE],
    ['a server without address', serverWithoutAddress, DEVICE],
    ['a server without hmi_port', serverWithoutHmiPort, DEVICE],
    ['a server whose address is an object', { ...SERVER, address: { host: 'x' } }, DEVICE],
    ['a server whose mqtt_port is null', { ...SERVER, mqtt_port: null }, DEVICE],
    ['a device saved as a number', SERVER, 7],
    ['a device saved as its uuid text', SERVER, 'dev-7'],
    ['a device saved as an array', SERVER, [DEVICE]],
    ['a device without uuid', SERVER, { friendly_name: 'Pump' }],
    ['a device with an empty uuid', SERVER, { uuid: '' }],
    ['a device whose uuid is a number', SERVER, { uuid: 7 }],
    ['a device whose vnode_root is an object', SERVER, { ...DEVICE, vnode_root: {}, vnode_id: 'n2' }],
    ['a virtual node device without vnode_id', SERVER, { ...DEVICE, vnode_root: 'vorlan-1' }],
  ])('takes %s as no choice: no message, nothing posted, nothing thrown', (_, server, device) => {
    expect(connectionMessage(server, device)).toBeNull()
    const { fromFrame, frame, log } = setup({ server, device })
    expect(() => fromFrame({ action: 'dom_ready' })).not.toThrow()
    expect(frame.postMessage).not.toHaveBeenCalled()
    expect(log.error).not.toHaveBeenCalled()
  })
})

describe('canvas_size', () => {
  it.each([
    ['windows', 32],
    ['darwin', 27],
    ['linux', 0],
  ])('on %s sets the frame and the window with a height allowance of %i', async (os, allowance) => {
    const { fromFrame, resizeFrame, shell } = setup({ shell: fakeShell({ os }) })
    await fromFrame({ action: 'canvas_size', data: { width: '1024', height: '768' } })
    expect(resizeFrame).toHaveBeenCalledWith(1024, 768)
    expect(shell.Window.setSize).toHaveBeenCalledWith(1024, 768 + allowance)
    expect(heightAllowance(os)).toBe(allowance)
  })

  it('with auto-resize off changes only the frame', async () => {
    const { fromFrame, resizeFrame, shell } = setup({ autoResize: false })
    await fromFrame({ action: 'canvas_size', data: { width: 1024, height: 768 } })
    expect(resizeFrame).toHaveBeenCalledWith(1024, 768)
    expect(shell.SystemInfoService.OSName).not.toHaveBeenCalled()
    expect(shell.Window.setSize).not.toHaveBeenCalled()
  })

  it.each([
    ['maximised', { maximised: true }],
    ['in full screen', { fullscreen: true }],
  ])('changes nothing at all while the window is %s', async (_, state) => {
    const { fromFrame, resizeFrame, shell, log } = setup({ shell: fakeShell(state) })
    await fromFrame({ action: 'canvas_size', data: { width: 1024, height: 768 } })
    expect(resizeFrame).not.toHaveBeenCalled()
    expect(shell.Window.setSize).not.toHaveBeenCalled()
    expect(log.log).toHaveBeenCalledWith('window is maximised or fullscreen, not resizing')
  })

  it('ignores a size without whole values, leaving frame and window as they were', async () => {
    const { fromFrame, resizeFrame, shell, log } = setup()
    await fromFrame({ action: 'canvas_size', data: { width: 'wide', height: 768 } })
    await fromFrame({ action: 'canvas_size', data: { width: 1024, height: 0 } })
    expect(resizeFrame).not.toHaveBeenCalled()
    expect(shell.Window.setSize).not.toHaveBeenCalled()
    expect(log.warn).toHaveBeenCalledTimes(2)
  })

  it('ends quietly when a shell query fails', async () => {
    const shell = fakeShell()
    shell.Window.isMaximised.mockRejectedValue(new Error('the window is closed'))
    const { fromFrame, resizeFrame, log } = setup({ shell })
    await fromFrame({ action: 'canvas_size', data: { width: 1024, height: 768 } })
    expect(resizeFrame).not.toHaveBeenCalled()
    expect(log.error).toHaveBeenCalled()
  })

  it('in a browser without the shell resizes only the frame', async () => {
    const { fromFrame, resizeFrame, shell } = setup({ shell: fakeShell({ available: false }) })
    await fromFrame({ action: 'canvas_size', data: { width: 800, height: 600 } })
    expect(resizeFrame).toHaveBeenCalledWith(800, 600)
    expect(shell.Window.isMaximised).not.toHaveBeenCalled()
    expect(shell.Window.setSize).not.toHaveBeenCalled()
  })
})

describe('update and other actions', () => {
  let env
  beforeEach(() => {
    env = setup()
  })

  it('relays an update whole to every window as "push-data"', () => {
    const message = { action: 'update', uuid: 'dev-7', data: { data_10004: 0 } }
    env.fromFrame(message)
    expect(env.shell.emit).toHaveBeenCalledWith('push-data', message)
  })

  it('skips the relay quietly without the shell', () => {
    const { fromFrame, shell, log } = setup({ shell: fakeShell({ available: false }) })
    fromFrame({ action: 'update' })
    expect(shell.emit).not.toHaveBeenCalled()
    expect(log.warn).not.toHaveBeenCalled()
  })

  it.each([[{ action: 'bogus', x: 1 }], [{ no_action: true }], ['plain text']])('warns about %j', (message) => {
    env.fromFrame(message)
    expect(env.log.warn).toHaveBeenCalledWith(`unhandled post message: ${JSON.stringify(message)}`)
    expect(env.shell.emit).not.toHaveBeenCalled()
  })
})
