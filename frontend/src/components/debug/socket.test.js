// The current-data connection: a new connection after an error or a close the page did not ask
// for, none after the page stopped it.
import { describe, expect, it, vi } from 'vitest'
import { RETRY_DELAY_MS, connectWebsocket } from './socket.js'

function harness() {
  const sockets = []
  const timers = []
  const received = []
  const open = (url) => {
    const socket = { url, closed: false, close: vi.fn(() => (socket.closed = true)) }
    sockets.push(socket)
    return socket
  }
  const schedule = (callback, delay) => timers.push({ callback, delay }) && timers.length
  const connection = connectWebsocket({ onMessage: (text) => received.push(text), open, schedule, cancel: vi.fn() })
  return { sockets, timers, received, connection }
}

const quiet = () => [vi.spyOn(console, 'log'), vi.spyOn(console, 'error')].map((spy) => spy.mockImplementation(() => {}))

describe('current-data connection', () => {
  it('hands on messages; after an error closes the failed connection and opens a new one at once', () => {
    const spies = quiet()
    const { sockets, received } = harness()
    expect(sockets.map((s) => s.url)).toEqual(['ws://127.0.0.1:8149/ws/current'])
    sockets[0].onopen()
    sockets[0].onmessage({ data: '{"a":1}' })
    sockets[0].onerror(new Event('error'))
    expect(sockets[0].close).toHaveBeenCalled()
    expect(sockets).toHaveLength(2)
    sockets[0].onclose()
    expect(sockets).toHaveLength(2)
    sockets[1].onmessage({ data: '{"a":2}' })
    expect(received).toEqual(['{"a":1}', '{"a":2}'])
    spies.forEach((spy) => spy.mockRestore())
  })

  it('opens a new connection after a close from the server', () => {
    const spies = quiet()
    const { sockets, timers, received } = harness()
    sockets[0].onopen()
    sockets[0].onclose()
    expect([sockets.length, timers.length]).toEqual([2, 0])
    sockets[1].onmessage({ data: '{"a":3}' })
    expect(received).toEqual(['{"a":3}'])
    spies.forEach((spy) => spy.mockRestore())
  })

  it('waits before retrying once a new connection also failed without opening', () => {
    const spies = quiet()
    const { sockets, timers } = harness()
    sockets[0].onerror(new Event('error'))
    expect(sockets).toHaveLength(2)
    sockets[1].onerror(new Event('error'))
    expect([sockets.length, timers.map((t) => t.delay)]).toEqual([2, [RETRY_DELAY_MS]])
    timers[0].callback()
    sockets[2].onopen()
    sockets[2].onerror(new Event('error'))
    expect(sockets).toHaveLength(4)
    spies.forEach((spy) => spy.mockRestore())
  })

  it('stops for good', () => {
    const spies = quiet()
    const { sockets, connection } = harness()
    connection.stop()
    expect(sockets[0].close).toHaveBeenCalled()
    sockets[0].onerror?.(new Event('error'))
    sockets[0].onclose?.()
    expect(sockets).toHaveLength(1)
    spies.forEach((spy) => spy.mockRestore())
  })
})
