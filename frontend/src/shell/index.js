// The page side of the desktop window shell: named events, the own window, dialogs, the
// clipboard, the system browser and the bound services. Absent in an ordinary browser.
//
// Inside a shell window a bridge script of the shell (kept out of reach of page scripts and of
// framed content) relays requests that this module dispatches as DOM events on the document and
// answers them the same way; the shell's named events arrive like that too.

const REQUEST = 'lumivar-shell:request'
const REPLY = 'lumivar-shell:reply'
const EVENT = 'lumivar-shell:event'

/** True inside a shell window: the shell's bridge marked the document when it started. */
export const available =
  typeof document !== 'undefined' &&
  document.documentElement != null &&
  document.documentElement.hasAttribute('data-lumivar-shell')

let nextId = 1
const pending = new Map()
const listeners = new Map()

function request(op, fields = {}) {
  if (!available) {
    return Promise.reject(new Error('the desktop shell is not available'))
  }
  const id = nextId++
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject })
    document.dispatchEvent(
      new CustomEvent(REQUEST, { detail: JSON.stringify({ ...fields, op, id }) }),
    )
  })
}

function parse(text) {
  try {
    return JSON.parse(text)
  } catch {
    return null
  }
}

if (available) {
  document.addEventListener(REPLY, (event) => {
    const reply = parse(event.detail)
    const waiting = reply && pending.get(reply.id)
    if (!waiting) return
    pending.delete(reply.id)
    if (reply.ok) waiting.resolve(reply.value)
    else waiting.reject(new Error(reply.error))
  })
  document.addEventListener(EVENT, (event) => dispatch(parse(event.detail)))
}

function dispatch(event) {
  if (!event || typeof event.name !== 'string') return
  const registered = listeners.get(event.name)
  if (!registered) return
  // Listeners added or removed by a listener take effect from the next event.
  for (const entry of [...registered]) {
    if (entry.remaining > 0 && --entry.remaining === 0) {
      removeEntry(event.name, entry)
    }
    try {
      entry.callback(event.data, event)
    } catch (error) {
      console.error(`listener of shell event ${event.name} failed`, error)
    }
  }
}

function removeEntry(name, entry) {
  const registered = listeners.get(name)
  if (!registered) return
  const index = registered.indexOf(entry)
  if (index >= 0) registered.splice(index, 1)
  if (registered.length === 0) listeners.delete(name)
}

/**
 * Listens for the named event. The callback gets the event's data and the whole event
 * ({ name, data, sender }). With a positive `count`, the listener goes after that many events.
 * Returns a function that removes this listener.
 */
export function on(name, callback, count = -1) {
  const entry = { callback, remaining: count > 0 ? count : -1 }
  if (!listeners.has(name)) listeners.set(name, [])
  listeners.get(name).push(entry)
  return () => removeEntry(name, entry)
}

export function once(name, callback) {
  return on(name, callback, 1)
}

/** Removes every listener of the named event in this page. */
export function off(name) {
  listeners.delete(name)
}

/** Emits a named event to the program and to every window, this one included. */
export function emit(name, data) {
  return request('emit', data === undefined ? { name } : { name, data })
}

/** The window this page is shown in. */
export const Window = {
  isMaximised: () => request('window.isMaximised'),
  isFullscreen: () => request('window.isFullscreen'),
  setSize: (width, height) => request('window.setSize', { width, height }),
  setMinSize: (width, height) => request('window.setMinSize', { width, height }),
  toggleFullscreen: () => request('window.toggleFullscreen'),
}

/**
 * Modal dialogs attached to this window.
 * openFile({ title, message, allowMultiple, chooseFiles, chooseDirectories, filters }) gives the
 * chosen paths and rejects when cancelled; saveFile({ title, message, defaultFilename,
 * defaultDirectory, canCreateDirectories, filters }) gives the chosen path, "" when cancelled.
 * A filter is { displayName, pattern }, e.g. { displayName: 'Text', pattern: '*.txt' }.
 */
export const Dialogs = {
  openFile: (options = {}) => request('dialog.openFile', options),
  saveFile: (options = {}) => request('dialog.saveFile', options),
}

export const Clipboard = {
  setText: (text) => request('clipboard.setText', { text }),
}

export const Browser = {
  /** Opens an http or https address in the system browser. */
  openURL: (url) => request('browser.openURL', { url }),
}

/** Calls an operation of a bound service by its identifier, "Service.Operation". */
export function call(method, ...args) {
  return request('call', { method, args })
}

export const SystemInfoService = {
  OSName: () => call('SystemInfoService.OSName'),
}

export const KVStore = {
  GetItem: (key) => call('KVStore.GetItem', key),
  SetItem: (key, value) => call('KVStore.SetItem', key, value),
  RemoveItem: (key) => call('KVStore.RemoveItem', key),
  Clear: () => call('KVStore.Clear'),
  Length: () => call('KVStore.Length'),
  Key: (index) => call('KVStore.Key', index),
}

export default {
  available,
  on,
  once,
  off,
  emit,
  Window,
  Dialogs,
  Clipboard,
  Browser,
  call,
  SystemInfoService,
  KVStore,
}
