// The link health of the device whose data the view shows, as the top bar's dot and the view's
// banner tell it: the local server's bridge status, asked every 2 s while the page is visible (a
// hidden page asks nothing).
import { computed, onBeforeUnmount, onMounted, ref, watch } from 'vue'
import { quietly } from '../../api/client.js'
import { createEndpoints } from '../../api/endpoints.js'
import { brokerAddress } from './servers.js'

export const POLL_INTERVAL_MS = 2000
// Data older than this no longer counts as live.
export const STALE_AFTER_MS = 10_000
// The banner speaks up once the link has been in trouble (stale or down) for longer than this.
export const BANNER_AFTER_MS = 10_000

export const LINK_TEXTS = Object.freeze({ online: '设备在线', stale: '数据停滞', offline: '未连接' })

/** The tunnel a server and device entry lead to: { uuid, server } (the broker), or null. */
export function linkTarget(server, device) {
  return server?.address && device?.uuid ? { uuid: device.uuid, server: brokerAddress(server) } : null
}

/** The tunnel of `uuid` on broker `server` in a status reply, or undefined. */
export function findTunnel(reply, uuid, server) {
  const tunnels = reply?.data?.tunnels
  if (!Array.isArray(tunnels)) {
    return undefined
  }
  return tunnels.find((tunnel) => tunnel?.id === uuid && tunnel?.server === server)
}

/**
 * 'online' when the tunnel is connected and its last message is younger than 10 s; 'stale' when
 * connected without such a message (also before the first one); 'offline' without a tunnel or
 * connection.
 */
export function linkState(tunnel) {
  if (tunnel?.connected !== true) {
    return 'offline'
  }
  const age = tunnel.last_message_age_ms
  return typeof age === 'number' && age < STALE_AFTER_MS ? 'online' : 'stale'
}

/** An age in milliseconds as the tooltip reads it: "0.4 秒前", "2 分 5 秒前", "3 小时 12 分前". */
export function formatAge(ms) {
  const seconds = Math.max(0, ms) / 1000
  if (seconds < 60) {
    return `${seconds.toFixed(1)} 秒前`
  }
  const whole = Math.floor(seconds)
  if (whole < 3600) {
    return `${Math.floor(whole / 60)} 分 ${whole % 60} 秒前`
  }
  return `${Math.floor(whole / 3600)} 小时 ${Math.floor((whole % 3600) / 60)} 分前`
}

/** A span of time as the banner reads it: "35 秒", "2 分 5 秒", "3 小时 12 分". */
export function formatDuration(ms) {
  const whole = Math.floor(Math.max(0, ms) / 1000)
  if (whole < 60) {
    return `${whole} 秒`
  }
  if (whole < 3600) {
    return `${Math.floor(whole / 60)} 分 ${whole % 60} 秒`
  }
  return `${Math.floor(whole / 3600)} 小时 ${Math.floor((whole % 3600) / 60)} 分`
}

/** The tooltip's lines: the state's text, the last message's age, the device and the broker. */
export function linkTooltip(tunnel, target) {
  const age = tunnel?.last_message_age_ms
  return [
    LINK_TEXTS[linkState(tunnel)],
    `最近消息：${typeof age === 'number' ? formatAge(age) : '无'}`,
    `设备：${target?.uuid || '未选择'}`,
    `MQTT 服务器：${target?.server || '未选择'}`,
  ]
}

/**
 * What one status poll at `polledAt` (page clock, ms) says about the link's trouble:
 *   since: when the link left the online state (null while online): when the data turned stale,
 *     else the tunnel's last change of state (its connection before any data, or its loss), else
 *     (no tunnel at all) `previousSince` when the trouble was already there, else now;
 *   lastDataAt: when the last data arrived, or null.
 * The local server runs on this machine, so its times and the page's clock agree.
 */
export function linkTrouble(tunnel, polledAt, previousSince = null) {
  const state = linkState(tunnel)
  const age = tunnel?.last_message_age_ms
  const lastDataAt = typeof age === 'number' ? polledAt - age : null
  if (state === 'online') {
    return { state, since: null, lastDataAt }
  }
  let since = null
  if (state === 'stale' && lastDataAt !== null) {
    since = lastDataAt + STALE_AFTER_MS
  } else if (tunnel) {
    const changed = Date.parse(tunnel.state_changed_at)
    since = Number.isFinite(changed) ? changed : null
  }
  since ??= previousSince ?? polledAt
  return { state, since: Math.min(since, polledAt), lastDataAt }
}

/**
 * The banner over the view at `now`, or null: shown once the link of `target` has been stale or
 * down for longer than BANNER_AFTER_MS. Reads "数据已停滞 35 秒 · 设备 X · 代理 Y" (the age of the
 * last data) or "连接已中断 12 秒 · 设备 X · 代理 Y" (the time since the link went down).
 */
export function linkBanner(trouble, target, now) {
  if (!target || !trouble || trouble.since === null || now - trouble.since <= BANNER_AFTER_MS) {
    return null
  }
  const head =
    trouble.state === 'stale'
      ? `数据已停滞 ${formatDuration(now - (trouble.lastDataAt ?? trouble.since))}`
      : `连接已中断 ${formatDuration(now - trouble.since)}`
  return { state: trouble.state, text: `${head} · 设备 ${target.uuid} · 代理 ${target.server}` }
}

/**
 * Runs `poll` at once and then `intervalMs` after each poll has ended, while `doc` is visible;
 * stops when it is hidden and starts again when it is shown. attach() and detach() bracket its
 * life.
 */
export function createVisiblePoller({ poll, intervalMs = POLL_INTERVAL_MS, doc = document }) {
  let timer = null
  let round = 0 // a new round makes every earlier loop end after its poll
  let active = false

  async function loop(mine) {
    await poll()
    if (active && mine === round) {
      timer = setTimeout(() => loop(mine), intervalMs)
    }
  }
  function start() {
    if (!active) {
      active = true
      loop(++round)
    }
  }
  function stop() {
    active = false
    round += 1
    clearTimeout(timer)
    timer = null
  }
  const onVisibilityChange = () => (doc.visibilityState === 'visible' ? start() : stop())

  return {
    attach() {
      doc.addEventListener('visibilitychange', onVisibilityChange)
      onVisibilityChange()
    },
    detach() {
      doc.removeEventListener('visibilitychange', onVisibilityChange)
      stop()
    },
    get active() {
      return active
    },
  }
}

/**
 * The link of `target` (a ref of { uuid, server } or null), polled while the component that uses
 * it lives: the tunnel, its state for the dot, the tooltip, and the trouble for the banner.
 */
export function useLinkStatus({ http, target, intervalMs = POLL_INTERVAL_MS, doc = document, clock = Date.now }) {
  const api = createEndpoints(http)
  const tunnel = ref(undefined)
  const trouble = ref(null)

  async function poll() {
    const wanted = target.value
    if (!wanted) {
      tunnel.value = undefined
      trouble.value = null
      return
    }
    const reply = await quietly(api.bridgeStatus())
    if (target.value !== wanted) {
      return // the shown device changed meanwhile; its own poll follows
    }
    const found = findTunnel(reply, wanted.uuid, wanted.server)
    const previous = trouble.value
    const carried = previous && previous.state === linkState(found) ? previous.since : null
    tunnel.value = found
    trouble.value = linkTrouble(found, clock(), carried)
  }

  const poller = createVisiblePoller({ poll, intervalMs, doc })
  onMounted(() => poller.attach())
  onBeforeUnmount(() => poller.detach())
  watch(target, () => {
    trouble.value = null
    if (poller.active) {
      poll()
    }
  })

  const state = computed(() => linkState(tunnel.value))
  return {
    target,
    tunnel,
    state,
    trouble,
    text: computed(() => LINK_TEXTS[state.value]),
    tooltip: computed(() => linkTooltip(tunnel.value, target.value)),
  }
}
