// The link health of the chosen device, as the top bar's dot shows it: the local server's bridge
// status, asked every 2 s while the page is visible (a hidden page asks nothing).
import { computed, onBeforeUnmount, onMounted, ref, watch } from 'vue'
import { quietly } from '../../api/client.js'
import { brokerAddress } from './servers.js'

export const LINK_STATUS_URL = '/api/v1/bridge/status'
export const POLL_INTERVAL_MS = 2000
// Data older than this no longer counts as live.
export const STALE_AFTER_MS = 10_000

export const LINK_TEXTS = Object.freeze({ online: '设备在线', stale: '数据停滞', offline: '未连接' })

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

/** The tooltip's lines: the state's text, the last message's age and the broker. */
export function linkTooltip(tunnel, server) {
  const age = tunnel?.last_message_age_ms
  return [
    LINK_TEXTS[linkState(tunnel)],
    `最近消息：${typeof age === 'number' ? formatAge(age) : '无'}`,
    `MQTT 服务器：${server || '未选择'}`,
  ]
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

/** The chosen device's link for the dot: polled while the component that uses it lives. */
export function useLinkStatus({ http, store, intervalMs = POLL_INTERVAL_MS, doc = document }) {
  const tunnel = ref(undefined)
  const target = computed(() => {
    const server = store.state.selected_server
    const device = store.state.selected_device
    return server && device?.uuid ? { uuid: device.uuid, server: brokerAddress(server) } : null
  })

  async function poll() {
    const wanted = target.value
    if (!wanted) {
      tunnel.value = undefined
      return
    }
    const reply = await quietly(http.get(LINK_STATUS_URL))
    tunnel.value = findTunnel(reply, wanted.uuid, wanted.server)
  }

  const poller = createVisiblePoller({ poll, intervalMs, doc })
  onMounted(() => poller.attach())
  onBeforeUnmount(() => poller.detach())
  watch(target, () => {
    if (poller.active) {
      poll()
    }
  })

  const state = computed(() => linkState(tunnel.value))
  return {
    tunnel,
    state,
    text: computed(() => LINK_TEXTS[state.value]),
    tooltip: computed(() => linkTooltip(tunnel.value, target.value?.server)),
  }
}
