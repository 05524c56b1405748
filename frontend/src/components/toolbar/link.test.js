// The link dot's logic: which tunnel is the chosen device's, its state and tooltip, and the poll
// that runs only while the page is visible.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createVisiblePoller, findTunnel, formatAge, linkState, linkTooltip } from './link.js'

const TUNNEL = { id: 'dev-1', server: '127.0.0.1:1884', connected: true, last_message_age_ms: 1500 }

describe('findTunnel', () => {
  const reply = {
    success: true,
    message: '',
    data: { tunnels: [{ ...TUNNEL, server: '127.0.0.1:1885' }, TUNNEL, { ...TUNNEL, id: 'dev-2' }] },
  }
  it.each([
    ['the device on its broker', reply, 'dev-1', '127.0.0.1:1884', TUNNEL],
    ['a device without a tunnel', reply, 'dev-3', '127.0.0.1:1884', undefined],
    ['a failed request', undefined, 'dev-1', '127.0.0.1:1884', undefined],
    ['a reply without tunnels', { success: true, message: '' }, 'dev-1', '127.0.0.1:1884', undefined],
  ])('%s', (_, r, uuid, server, expected) => {
    expect(findTunnel(r, uuid, server)).toEqual(expected)
  })
})

describe('linkState', () => {
  it.each([
    ['no tunnel', undefined, 'offline'],
    ['not connected, recent data', { connected: false, last_message_age_ms: 10 }, 'offline'],
    ['connected, data 9.999 s ago', { connected: true, last_message_age_ms: 9999 }, 'online'],
    ['connected, data 10 s ago', { connected: true, last_message_age_ms: 10_000 }, 'stale'],
    ['connected, no data yet', { connected: true, last_message_age_ms: null }, 'stale'],
  ])('%s → %s', (_, tunnel, expected) => {
    expect(linkState(tunnel)).toBe(expected)
  })
})

describe('tooltip', () => {
  it.each([
    [400, '0.4 秒前'],
    [59_949, '59.9 秒前'],
    [125_000, '2 分 5 秒前'],
    [3 * 3600_000 + 12 * 60_000 + 5000, '3 小时 12 分前'],
  ])('an age of %i ms reads %s', (ms, text) => {
    expect(formatAge(ms)).toBe(text)
  })

  it('names the state, the age and the broker', () => {
    expect(linkTooltip(TUNNEL, '127.0.0.1:1884')).toEqual(['设备在线', '最近消息：1.5 秒前', 'MQTT 服务器：127.0.0.1:1884'])
    expect(linkTooltip(undefined, undefined)).toEqual(['未连接', '最近消息：无', 'MQTT 服务器：未选择'])
  })
})

describe('createVisiblePoller', () => {
  let doc
  let poll
  let poller
  const show = (state) => {
    doc.visibilityState = state
    doc.dispatchEvent(new Event('visibilitychange'))
  }

  beforeEach(() => {
    vi.useFakeTimers()
    doc = new EventTarget()
    doc.visibilityState = 'visible'
    poll = vi.fn(async () => {})
    poller = createVisiblePoller({ poll, intervalMs: 2000, doc })
  })
  afterEach(() => {
    poller.detach()
    vi.useRealTimers()
  })

  it('polls at once and every 2 s while visible, stops while hidden and resumes when shown', async () => {
    poller.attach()
    expect(poll).toHaveBeenCalledTimes(1)
    await vi.advanceTimersByTimeAsync(4000)
    expect(poll).toHaveBeenCalledTimes(3)

    show('hidden')
    await vi.advanceTimersByTimeAsync(10_000)
    expect(poll).toHaveBeenCalledTimes(3)

    show('visible')
    expect(poll).toHaveBeenCalledTimes(4)
    await vi.advanceTimersByTimeAsync(2000)
    expect(poll).toHaveBeenCalledTimes(5)
  })

  it('a page that starts hidden polls only once shown; detaching ends the polling', async () => {
    doc.visibilityState = 'hidden'
    poller.attach()
    await vi.advanceTimersByTimeAsync(6000)
    expect(poll).not.toHaveBeenCalled()
    show('visible')
    expect(poll).toHaveBeenCalledTimes(1)
    poller.detach()
    await vi.advanceTimersByTimeAsync(6000)
    show('visible')
    expect(poll).toHaveBeenCalledTimes(1)
  })

  it('waits for a slow answer before the next interval starts', async () => {
    let answer
    poll.mockImplementation(() => new Promise((resolve) => (answer = resolve)))
    poller.attach()
    await vi.advanceTimersByTimeAsync(7000)
    expect(poll).toHaveBeenCalledTimes(1)
    answer()
    await vi.advanceTimersByTimeAsync(2000)
    expect(poll).toHaveBeenCalledTimes(2)
  })
})
