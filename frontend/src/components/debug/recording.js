// The debug panel's records: what the devices sent (the local server's current-data stream) and
// what the view sent toward them (relayed by the viewer page), how they are kept, ordered,
// shown and exported.
import dayjs from 'dayjs'
import isEqual from 'lodash-es/isEqual'
import sortBy from 'lodash-es/sortBy'

export const DEVICE_TYPE = '来自设备'
export const VIEW_TYPE = '界面下发'
export const DEVICE_LIMIT = 500
export const TYPE_COLOURS = { [VIEW_TYPE]: '#67c23a', [DEVICE_TYPE]: '#004fb8' }

// Entries carry a page-wide sequence number besides their type, time and content: it keys
// their rows when the lists are drawn.
let sequence = 0
export const makeEntry = (type, content, timestamp) => ({ id: ++sequence, type, timestamp, content })

function parse(text) {
  try {
    return { ok: true, value: JSON.parse(text) }
  } catch {
    return { ok: false }
  }
}

// The member "data" of a JSON text; absent when the text is no object or lacks it.
const dataOf = (value) => (value !== null && typeof value === 'object' ? value.data : undefined)

/**
 * Whether a device message repeats the latest recorded one: both are JSON and their "data"
 * members are deeply equal (both absent counts as equal). A message that is not JSON is no
 * repeat; the local server only sends JSON.
 */
export function isRepeat(list, text) {
  const last = list.at(-1)
  if (!last) return false
  const message = parse(text)
  const previous = parse(last.content)
  return message.ok && previous.ok && isEqual(dataOf(message.value), dataOf(previous.value))
}

/**
 * Records a device message in `list` (oldest first) unless paused or, with skipRepeats, a
 * repeat; the oldest entries go so that at most DEVICE_LIMIT remain. Returns whether it was
 * recorded.
 */
export function recordDeviceMessage(list, text, { paused, skipRepeats, now = new Date() }) {
  if (paused) return false
  if (skipRepeats && isRepeat(list, text)) return false
  if (list.length >= DEVICE_LIMIT) {
    list.splice(0, list.length - DEVICE_LIMIT + 1)
  }
  list.push(makeEntry(DEVICE_TYPE, text, now))
  return true
}

/**
 * Records a message of the view relayed by the viewer page: "update" messages are kept whole;
 * the page's own "dom_ready" and "canvas_size" are no data for the device. Returns whether it
 * was recorded.
 */
export function recordViewMessage(list, message, now = new Date()) {
  const action = message?.action
  if (action === 'update') {
    list.push(makeEntry(VIEW_TYPE, JSON.stringify(message), now))
    return true
  }
  if (action !== 'dom_ready' && action !== 'canvas_size') {
    console.warn(`unhandled post message: ${JSON.stringify(message)}`)
  }
  return false
}

/**
 * Entries newest first; of entries with equal times, the one standing later in `entries` comes
 * first (for a list, the one recorded later).
 */
export function newestFirst(entries) {
  return sortBy([...entries].reverse(), (entry) => -entry.timestamp.getTime())
}

/** What an export writes: the view's and the devices' entries together, newest first. */
export const exportOrder = (viewList, deviceList) => newestFirst([...viewList, ...deviceList])

/** The export request's records; times as UTC ISO 8601 text with milliseconds. */
export const exportRecords = (entries) =>
  entries.map(({ type, timestamp, content }) => ({ type, timestamp: timestamp.toISOString(), content }))

/** The file name the save dialog proposes, in local time: "HMI数据导出-20241224-161108.txt". */
export const exportFileName = (date) => `HMI数据导出-${dayjs(date).format('YYYYMMDD-HHmmss')}.txt`

/** An entry's time in its list, in local time: "2024/12/24 16:11:08.123". */
export const formatEntryTime = (date) => dayjs(date).format('YYYY/MM/DD HH:mm:ss.SSS')
