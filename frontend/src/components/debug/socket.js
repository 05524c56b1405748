// The debug panel's connection to the local server's current-data stream.
import { CURRENT_DATA_SOCKET_URL } from '../../api/endpoints.js'

export const RETRY_DELAY_MS = 1000

/**
 * Opens the stream and hands every text message to `onMessage`. After an error the failed
 * connection is closed and a new one opened at once; when that one fails too before it ever
 * opened, the next attempt waits RETRY_DELAY_MS, so a server that refuses does not keep the page
 * spinning. A close the page did not ask for (the server drops a client that falls behind, or
 * restarts) is followed by a new connection in the same way, so the panel never goes silent
 * unnoticed. Returns { stop() }.
 */
export function connectWebsocket({
  url = CURRENT_DATA_SOCKET_URL,
  onMessage,
  open = (address) => new WebSocket(address),
  schedule = (callback, delay) => setTimeout(callback, delay),
  cancel = (timer) => clearTimeout(timer),
}) {
  let socket = null
  let timer = null
  let stopped = false
  let lastOpened = true

  function connect() {
    timer = null
    if (stopped) return
    const current = open(url)
    let opened = false
    socket = current
    current.onopen = () => {
      opened = true
      console.log('Debug data WebSocket connected')
    }
    current.onmessage = (event) => onMessage(event.data)
    // Replaces `current` unless the page stopped or it was replaced already.
    const replace = () => {
      if (stopped || socket !== current) return
      socket = null
      const immediately = opened || lastOpened
      lastOpened = opened
      if (immediately) {
        connect()
      } else {
        timer = schedule(connect, RETRY_DELAY_MS)
      }
    }
    current.onerror = (error) => {
      console.error('Debug data WebSocket error', error)
      current.onerror = null
      current.close()
      replace()
    }
    current.onclose = () => {
      console.log('Debug data Websocket closed')
      replace()
    }
  }

  connect()

  return {
    stop() {
      stopped = true
      if (timer !== null) cancel(timer)
      socket?.close()
      socket = null
    },
  }
}
