// The page side of the desktop shell against a stand-in for the shell's bridge script.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

async function load() {
  vi.resetModules()
  return import('./index.js')
}

// Answers requests the way the shell's bridge does; `answer` decides per request.
function installBridge(answer) {
  const seen = []
  const handler = (event) => {
    const request = JSON.parse(event.detail)
    seen.push(request)
    const { id, ...rest } = request
    Promise.resolve()
      .then(() => answer(rest))
      .then(
        (value) => ({ id, ok: true, value: value === undefined ? null : value }),
        (error) => ({ id, ok: false, error: error.message }),
      )
      .then((reply) =>
        document.dispatchEvent(
          new CustomEvent('lumivar-shell:reply', { detail: JSON.stringify(reply) }),
        ),
      )
  }
  document.addEventListener('lumivar-shell:request', handler)
  return { seen, remove: () => document.removeEventListener('lumivar-shell:request', handler) }
}

function shellEvent(event) {
  document.dispatchEvent(new CustomEvent('lumivar-shell:event', { detail: JSON.stringify(event) }))
}

describe('in an ordinary browser', () => {
  it('is absent and every request fails', async () => {
    document.documentElement.removeAttribute('data-lumivar-shell')
    const shell = await load()
    expect(shell.available).toBe(false)
    await expect(shell.Window.isMaximised()).rejects.toThrow('the desktop shell is not available')
    await expect(shell.emit('push-data', {})).rejects.toThrow()
  })
})

describe('in a shell window', () => {
  let bridge
  let shell

  beforeEach(async () => {
    document.documentElement.setAttribute('data-lumivar-shell', '')
    shell = await load()
  })
  afterEach(() => {
    bridge?.remove()
    document.documentElement.removeAttribute('data-lumivar-shell')
  })

  it('sends each operation as one request and resolves with its answer', async () => {
    bridge = installBridge((request) => {
      if (request.op === 'window.isFullscreen') return true
      if (request.op === 'call' && request.method === 'SystemInfoService.OSName') return 'linux'
      if (request.op === 'dialog.saveFile') return ''
      if (request.op === 'clipboard.setText') throw new Error('the clipboard takes text')
      return null
    })
    expect(shell.available).toBe(true)
    await expect(shell.Window.isFullscreen()).resolves.toBe(true)
    await expect(shell.SystemInfoService.OSName()).resolves.toBe('linux')
    await expect(shell.Dialogs.saveFile({ title: '保存导出数据' })).resolves.toBe('')
    await expect(shell.Clipboard.setText('x')).rejects.toThrow('the clipboard takes text')
    await shell.Window.setSize(800, 600)
    await shell.Window.setMinSize(640, 480)
    await shell.Window.toggleFullscreen()
    await shell.Browser.openURL('http://127.0.0.1:8149/#/manage')
    await shell.KVStore.SetItem('a', '1')
    await shell.KVStore.Key(0)
    await shell.emit('open-file-picker')
    await shell.emit('push-data', { action: 'update' })
    expect(bridge.seen.map(({ id, ...rest }) => rest)).toEqual([
      { op: 'window.isFullscreen' },
      { op: 'call', method: 'SystemInfoService.OSName', args: [] },
      { op: 'dialog.saveFile', title: '保存导出数据' },
      { op: 'clipboard.setText', text: 'x' },
      { op: 'window.setSize', width: 800, height: 600 },
      { op: 'window.setMinSize', width: 640, height: 480 },
      { op: 'window.toggleFullscreen' },
      { op: 'browser.openURL', url: 'http://127.0.0.1:8149/#/manage' },
      { op: 'call', method: 'KVStore.SetItem', args: ['a', '1'] },
      { op: 'call', method: 'KVStore.Key', args: [0] },
      { op: 'emit', name: 'open-file-picker' },
      { op: 'emit', name: 'push-data', data: { action: 'update' } },
    ])
    expect(new Set(bridge.seen.map((request) => request.id)).size).toBe(bridge.seen.length)
  })

  it('matches answers to requests whatever order they come in', async () => {
    const held = []
    bridge = installBridge((request) => new Promise((resolve) => held.push(() => resolve(request.width))))
    const first = shell.Window.setSize(1, 1)
    const second = shell.Window.setSize(2, 2)
    await vi.waitFor(() => expect(held.length).toBe(2))
    held[1]()
    held[0]()
    await expect(second).resolves.toBe(2)
    await expect(first).resolves.toBe(1)
  })

  it('delivers shell events to the listeners of their name', () => {
    const seen = []
    const stop = shell.on('reload-window', (data, event) => seen.push(['all', data, event.sender]))
    shell.on('reload-window', (data) => seen.push(['twice', data]), 2)
    shell.once('add-file-error', (data) => seen.push(['once', data]))

    shellEvent({ name: 'reload-window', sender: 'viewer' })
    shellEvent({ name: 'add-file-error', data: [{ msg: 'bad' }], sender: 'management' })
    shellEvent({ name: 'add-file-error', data: [{ msg: 'again' }], sender: 'management' })
    shellEvent({ name: 'reload-window', data: 1, sender: 'viewer' })
    shellEvent({ name: 'reload-window', data: 2, sender: 'viewer' })
    stop()
    shellEvent({ name: 'reload-window', data: 3, sender: 'viewer' })

    expect(seen).toEqual([
      ['all', undefined, 'viewer'],
      ['twice', undefined],
      ['once', [{ msg: 'bad' }]],
      ['all', 1, 'viewer'],
      ['twice', 1],
      ['all', 2, 'viewer'],
    ])
  })

  it('off removes every listener of a name and a failing listener spoils nothing', () => {
    const seen = []
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => {})
    shell.on('refresh-view-list', () => {
      throw new Error('broken')
    })
    shell.on('refresh-view-list', () => seen.push('second'))
    shell.on('push-data', () => seen.push('push'))
    shellEvent({ name: 'refresh-view-list', sender: 'management' })
    shell.off('refresh-view-list')
    shellEvent({ name: 'refresh-view-list', sender: 'management' })
    shellEvent({ name: 'push-data', sender: 'viewer' })
    document.dispatchEvent(new CustomEvent('lumivar-shell:event', { detail: 'not json' }))
    expect(seen).toEqual(['second', 'push'])
    expect(quiet).toHaveBeenCalledTimes(1)
    quiet.mockRestore()
  })
})
