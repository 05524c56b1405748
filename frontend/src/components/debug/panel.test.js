// The debug panel's page state: clearing, pausing, export through the save dialog, copying.
import { describe, expect, it, vi } from 'vitest'
import { copyToClipboard, useDebugPanel } from './panel.js'
import { DEVICE_TYPE, VIEW_TYPE } from './recording.js'
import { fakeHttp } from '../../../tests/unit/fake_http.js'

const T0 = Date.UTC(2024, 11, 24, 8, 11, 8, 100)

function setup({ saveFile = async () => '/tmp/out.txt', available = true } = {}) {
  const http = fakeHttp({ 'POST /api/v1/debug/export': { success: true, message: '' } })
  const shell = { available, Dialogs: { saveFile: vi.fn(saveFile) } }
  const toast = { success: vi.fn(), error: vi.fn() }
  let clock = T0
  const panel = useDebugPanel({ http, shell, toast, now: () => new Date((clock += 10)) })
  return { http, shell, toast, panel }
}

describe('export', () => {
  it('with both lists empty shows "暂无数据" and opens no dialog', async () => {
    const { http, shell, toast, panel } = setup()
    await panel.exportData()
    expect(toast.error).toHaveBeenCalledWith('暂无数据')
    expect(shell.Dialogs.saveFile).not.toHaveBeenCalled()
    expect(http.calls).toEqual([])
  })

  it('asks for a path, then sends every entry newest first with UTC times', async () => {
    const { http, shell, panel } = setup()
    panel.onDeviceMessage('{"data":{"a":1}}')
    panel.onPushData({ action: 'update', data: { b: 2 } })
    panel.onDeviceMessage('{"data":{"a":2}}')
    await panel.exportData()

    const options = shell.Dialogs.saveFile.mock.calls[0][0]
    expect(options).toMatchObject({ title: '保存导出数据', canCreateDirectories: true, allowMultiple: false })
    expect(options.defaultFilename).toMatch(/^HMI数据导出-\d{8}-\d{6}\.txt$/)
    expect(http.sent()).toEqual(['POST /api/v1/debug/export'])
    const { save_path, data } = http.calls[0].payload
    expect(save_path).toBe('/tmp/out.txt')
    expect(JSON.parse(data)).toEqual([
      { type: DEVICE_TYPE, timestamp: new Date(T0 + 30).toISOString(), content: '{"data":{"a":2}}' },
      { type: VIEW_TYPE, timestamp: new Date(T0 + 20).toISOString(), content: '{"action":"update","data":{"b":2}}' },
      { type: DEVICE_TYPE, timestamp: new Date(T0 + 10).toISOString(), content: '{"data":{"a":1}}' },
    ])
  })

  it.each([
    ['cancelled', async () => '', true, 1],
    ['failing', async () => Promise.reject(new Error('no dialog')), true, 1],
    ['absent (no shell)', async () => '/tmp/out.txt', false, 0],
  ])('sends nothing when the dialog is %s', async (_, saveFile, available, dialogs) => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const { http, shell, panel } = setup({ saveFile, available })
    panel.onDeviceMessage('{"data":{}}')
    await panel.exportData()
    expect(shell.Dialogs.saveFile).toHaveBeenCalledTimes(dialogs)
    expect(http.calls).toEqual([])
    error.mockRestore()
  })
})

describe('lists', () => {
  it('pausing stops device recording only; clearing empties both lists', () => {
    const { panel } = setup()
    panel.toggleRecording()
    panel.onDeviceMessage('{"data":{"a":1}}')
    panel.onPushData({ action: 'update' })
    expect([panel.deviceList.value.length, panel.viewList.value.length]).toEqual([0, 1])
    panel.toggleRecording()
    panel.onDeviceMessage('{"data":{"a":1}}')
    expect(panel.deviceList.value).toHaveLength(1)
    panel.clear()
    expect([panel.deviceList.value.length, panel.viewList.value.length]).toEqual([0, 0])
  })
})

describe('copying', () => {
  const toastSpy = () => ({ success: vi.fn(), error: vi.fn() })

  it.each([
    ['the shell takes it', { available: true, Clipboard: { setText: async () => null } }, undefined, '已复制到粘贴板'],
    ['the shell refuses', { available: true, Clipboard: { setText: async () => Promise.reject(new Error('no')) } }, undefined, '复制失败'],
    ['a browser takes it', { available: false }, { writeText: async () => undefined }, '已复制到粘贴板'],
    ['a browser has no clipboard', { available: false }, null, '复制失败'],
  ])('when %s shows %s', async (_, shell, clipboard, text) => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const toast = toastSpy()
    await copyToClipboard('{"a":1}', { shell, clipboard, toast })
    const kind = text === '复制失败' ? 'error' : 'success'
    expect(toast[kind]).toHaveBeenCalledWith(text)
    error.mockRestore()
  })
})
