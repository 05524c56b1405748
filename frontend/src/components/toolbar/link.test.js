// The link dot's logic: which tunnel is the chosen device's, its state and tooltip, and the poll
// that runs only while the page is visible.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  createVisiblePoller,
  findTunnel,
  formatAge,
  formatDuration,
  linkBanner,
  linkState,
  linkTarget,
  linkTooltip,
  linkTrouble,
} from './link.js'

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

  it('names the state, the age, the device and the broker', () => {
    expect(linkTooltip(TUNNEL, { uuid: 'dev-1', server: '127.0.0.1:1884' })).toEqual([
      '设备在线',
      '最近消息：1.5 秒前',
      '设备：dev-1',
      'MQTT 服务器：127.0.0.1:1884',
    ])
    expect(linkTooltip(undefined, null)).toEqual(['未连接', '最近消息：无', '设备：未选择', 'MQTT 服务器：未选择'])
  })
})

describe('linkTarget', () => {
  const server = { name: 'Sim', address: '127.0.0.1', hmi_port: '8194', mqtt_port: 1884 }
  it.each([
    ['a server and a device', server, { uuid: 'dev-1' }, { uuid: 'dev-1', server: '127.0.0.1:1884' }],
    ['no device', server, null, null],
    ['a device without a uuid', server, { friendly_name: 'x' }, null],
    ['no server', null, { uuid: 'dev-1' }, null],
  ])('%s', (_, s, d, expected) => {
    expect(linkTarget(s, d)).toEqual(expected)
  })
})

describe('the banner', () => {
  const T = 1_700_000_000_000 // the poll's time on the page clock
  const at = (ms) => new Date(ms).toISOString()
  const TARGET = { uuid: 'sim-chiller-01', server: '127.0.0.1:1884' }

  it.each([
    ['online', { connected: true, last_message_age_ms: 400 }, null, { state: 'online', since: null, lastDataAt: T - 400 }],
    ['stale: data turned 10 s old', { connected: true, last_message_age_ms: 25_000 }, null, { state: 'stale', since: T - 15_000, lastDataAt: T - 25_000 }],
    ['stale before any data: since connecting', { connected: true, last_message_age_ms: null, state_changed_at: at(T - 30_000) }, null, { state: 'stale', since: T - 30_000, lastDataAt: null }],
    ['down: since the link was lost', { connected: false, last_message_age_ms: 40_000, state_changed_at: at(T - 12_000) }, null, { state: 'offline', since: T - 12_000, lastDataAt: T - 40_000 }],
    ['down, a change time in the future', { connected: false, state_changed_at: at(T + 5000) }, null, { state: 'offline', since: T, lastDataAt: null }],
    ['no tunnel, first seen', undefined, null, { state: 'offline', since: T, lastDataAt: null }],
    ['no tunnel, seen before', undefined, T - 20_000, { state: 'offline', since: T - 20_000, lastDataAt: null }],
  ])('trouble, %s', (_, tunnel, previous, expected) => {
    expect(linkTrouble(tunnel, T, previous)).toEqual(expected)
  })

  it.each([
    ['online', { state: 'online', since: null, lastDataAt: T }, T, null],
    ['stale for exactly 10 s', { state: 'stale', since: T - 10_000, lastDataAt: T - 20_000 }, T, null],
    ['stale for 25 s', { state: 'stale', since: T - 25_000, lastDataAt: T - 35_000 }, T, '数据已停滞 35 秒 · 设备 sim-chiller-01 · 代理 127.0.0.1:1884'],
    ['stale, counting on the page', { state: 'stale', since: T - 25_000, lastDataAt: T - 35_000 }, T + 90_400, '数据已停滞 2 分 5 秒 · 设备 sim-chiller-01 · 代理 127.0.0.1:1884'],
    ['stale without data', { state: 'stale', since: T - 11_000, lastDataAt: null }, T, '数据已停滞 11 秒 · 设备 sim-chiller-01 · 代理 127.0.0.1:1884'],
    ['down for 9 s', { state: 'offline', since: T - 9000, lastDataAt: T - 60_000 }, T, null],
    ['down for 12 s', { state: 'offline', since: T - 12_000, lastDataAt: T - 60_000 }, T, '连接已中断 12 秒 · 设备 sim-chiller-01 · 代理 127.0.0.1:1884'],
  ])('%s', (_, trouble, now, text) => {
    const banner = linkBanner(trouble, TARGET, now)
    expect(banner?.text ?? null).toBe(text)
    if (banner) {
      expect(banner.state).toBe(trouble.state)
    }
  })

  it('says nothing without a shown device', () => {
    expect(linkBanner({ state: 'offline', since: T - 60_000, lastDataAt: null }, null, T)).toBeNull()
  })

  it.each([
    [999, '0 秒'],
    [59_999, '59 秒'],
    [125_000, '2 分 5 秒'],
    [3 * 3600_000 + 12 * 60_000 + 5000, '3 小时 12 分'],
  ])('a span of %i ms reads %s', (ms, text) => {
    expect(formatDuration(ms)).toBe(text)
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
