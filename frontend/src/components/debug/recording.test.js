// The debug panel's records: the repeat check, pause and cap of the device list, the view's
// messages, the order of lists and exports, and the export's texts.
import { describe, expect, it, vi } from 'vitest'
import {
  DEVICE_LIMIT,
  DEVICE_TYPE,
  VIEW_TYPE,
  exportFileName,
  exportOrder,
  exportRecords,
  formatEntryTime,
  makeEntry,
  newestFirst,
  recordDeviceMessage,
  recordViewMessage,
} from './recording.js'

const at = (ms) => new Date(Date.UTC(2024, 11, 24, 8, 11, 8) + ms)
const message = (data, extra = {}) => JSON.stringify({ action: 'data', uuid: 'dev-1', ...extra, ...(data === undefined ? {} : { data }) })

function record(texts, options = {}) {
  const list = []
  for (const text of texts) {
    recordDeviceMessage(list, text, { paused: false, skipRepeats: true, now: at(0), ...options })
  }
  return list
}

describe('recording device messages', () => {
  it.each([
    ['differ only outside data', [message({ a: 1 }, { time: 1 }), message({ a: 1 }, { time: 2 })], true, 1],
    ['differ only outside data, repeats kept', [message({ a: 1 }, { time: 1 }), message({ a: 1 }, { time: 2 })], false, 2],
    ['differ inside data', [message({ a: 1 }), message({ a: 2 })], true, 2],
    ['hold equal data in another member order', [message({ a: 1, b: [1, 2] }), message({ b: [1, 2], a: 1 })], true, 1],
    ['hold arrays in another order', [message({ b: [1, 2] }), message({ b: [2, 1] })], true, 2],
    ['both lack data', [message(undefined, { time: 1 }), message(undefined, { time: 2 })], true, 1],
    ['only one has data', [message(undefined), message(null)], true, 2],
    ['repeat an earlier one but not the latest', [message({ a: 1 }), message({ a: 2 }), message({ a: 1 })], true, 3],
    ['are not JSON', ['not json', 'not json'], true, 2],
  ])('two messages that %s, skip repeats %s: %i recorded', (_, texts, skipRepeats, count) => {
    expect(record(texts, { skipRepeats })).toHaveLength(count)
  })

  it('records the text exactly as received, with its time', () => {
    const text = '{"action":"data","data":{"data_1":"1.50"}, "x": 12345678901234567890}'
    const [entry] = record([text], { now: at(5) })
    expect(entry).toMatchObject({ type: DEVICE_TYPE, content: text, timestamp: at(5) })
  })

  it('drops messages while paused; they take no part in later repeat checks', () => {
    const list = record([message({ a: 1 })])
    recordDeviceMessage(list, message({ a: 2 }), { paused: true, skipRepeats: true })
    expect(list).toHaveLength(1)
    // {a: 1} is compared with the last recorded entry, not the dropped {a: 2}.
    recordDeviceMessage(list, message({ a: 1 }), { paused: false, skipRepeats: true })
    expect(list).toHaveLength(1)
    recordDeviceMessage(list, message({ a: 2 }), { paused: false, skipRepeats: true })
    expect(list).toHaveLength(2)
  })

  it('keeps at most 500 entries, dropping the oldest first', () => {
    const texts = Array.from({ length: DEVICE_LIMIT + 1 }, (_, i) => message({ n: i }))
    const list = record(texts)
    expect(list).toHaveLength(DEVICE_LIMIT)
    expect(JSON.parse(list[0].content).data.n).toBe(1)
    expect(JSON.parse(list.at(-1).content).data.n).toBe(DEVICE_LIMIT)
  })
})

describe('recording the view\'s messages', () => {
  it('keeps "update" messages whole and ignores the page\'s own without a trace', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const list = []
    const update = { action: 'update', uuid: 'dev-1', data: { data_1: 1 } }
    expect(recordViewMessage(list, update, at(1))).toBe(true)
    expect(recordViewMessage(list, { action: 'canvas_size', data: { width: 1, height: 1 } })).toBe(false)
    expect(recordViewMessage(list, { action: 'dom_ready' })).toBe(false)
    expect(warn).not.toHaveBeenCalled()
    expect(list).toEqual([expect.objectContaining({ type: VIEW_TYPE, content: JSON.stringify(update), timestamp: at(1) })])
    warn.mockRestore()
  })

  it('warns about any other action and keeps nothing', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const list = []
    recordViewMessage(list, { action: 'reboot' })
    expect(list).toEqual([])
    expect(warn).toHaveBeenCalledWith('unhandled post message: {"action":"reboot"}')
    warn.mockRestore()
  })
})

describe('order', () => {
  const entry = (name, ms, type = DEVICE_TYPE) => ({ ...makeEntry(type, name, at(ms)), name })

  it('shows a list newest first; of equal times the later recorded first', () => {
    const list = [entry('a', 0), entry('b', 5), entry('c', 5), entry('d', 3)]
    expect(newestFirst(list).map((e) => e.name)).toEqual(['c', 'b', 'd', 'a'])
    expect(list.map((e) => e.name)).toEqual(['a', 'b', 'c', 'd'])
  })

  it('exports the newest entry first, whichever list it came from; ties put the device list first', () => {
    const views = [entry('v0', 0, VIEW_TYPE), entry('v9', 9, VIEW_TYPE), entry('v4', 4, VIEW_TYPE)]
    const devices = [entry('d1', 1), entry('d4', 4), entry('d7', 7)]
    expect(exportOrder(views, devices).map((e) => e.name)).toEqual(['v9', 'd7', 'd4', 'v4', 'd1', 'v0'])
  })
})

describe('texts', () => {
  it('exports each entry with its time in UTC and milliseconds', () => {
    const entries = [makeEntry(DEVICE_TYPE, '{"a":1}', new Date('2024-12-24T16:11:08.123+08:00'))]
    expect(exportRecords(entries)).toEqual([{ type: DEVICE_TYPE, timestamp: '2024-12-24T08:11:08.123Z', content: '{"a":1}' }])
    expect(JSON.stringify(exportRecords(entries))).toBe('[{"type":"来自设备","timestamp":"2024-12-24T08:11:08.123Z","content":"{\\"a\\":1}"}]')
  })

  it.each([
    [new Date(2024, 11, 24, 16, 11, 8, 123), 'HMI数据导出-20241224-161108.txt', '2024/12/24 16:11:08.123'],
    [new Date(2025, 0, 2, 3, 4, 5, 6), 'HMI数据导出-20250102-030405.txt', '2025/01/02 03:04:05.006'],
  ])('local time %s: file name %s, list time %s', (date, fileName, listTime) => {
    expect(exportFileName(date)).toBe(fileName)
    expect(formatEntryTime(date)).toBe(listTime)
  })
})
