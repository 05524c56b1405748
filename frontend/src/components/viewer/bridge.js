// The viewer page's side of the message protocol with the hosted view. The view posts
// "dom_ready", "canvas_size" and "update"; the page answers "dom_ready" with the chosen server
// and device. Only messages from the frame's own content window are taken.
import { canvasSize } from './scaling.js'
import { isDeviceEntry, isServerEntry } from '../../store/entries.js'

/**
 * The connection message for the view: the chosen server's address and ports, the device. Null
 * unless both are entries of the expected shape: a choice restored from local storage in some
 * other shape counts as no choice, and nothing is posted for it.
 */
export function connectionMessage(server, device) {
  if (!isServerEntry(server) || !isDeviceEntry(device)) {
    return null
  }
  const message = {
    address: server.address,
    hmi_port: server.hmi_port,
    mqtt_port: server.mqtt_port,
    uuid: device.uuid,
  }
  if (device.vnode_root != null && device.vnode_root !== '') {
    message.vnode_id = device.vnode_id
    message.vnode_root = device.vnode_root
  }
  return message
}

/** Whether a message event came from the frame's content window (and nothing else). */
export function isFromFrame(event, frameWindow) {
  return frameWindow != null && event.source === frameWindow
}

/** Height the window frame adds on each system: the window's size includes its title bar. */
export function heightAllowance(osName) {
  switch (osName) {
    case 'windows':
      return 32
    case 'darwin':
      return 27
    default:
      return 0
  }
}

/**
 * The bridge of one viewer page.
 *   frameWindow(): the frame's content window (null while there is none);
 *   store: the interface store (chosen server and device, settings);
 *   resizeFrame(width, height): sets the frame's size and rescales it;
 *   shell: the shell runtime (its operations are skipped when it is not available);
 *   onConnect(server, device): told after each connection message, with the entries it named.
 * Returns the handler for the window's message events.
 */
export function createViewBridge({ frameWindow, store, resizeFrame, shell, onConnect = () => {}, log = console }) {
  function onDomReady() {
    const server = store.state.selected_server
    const device = store.state.selected_device
    const message = connectionMessage(server, device)
    const target = frameWindow()
    if (message !== null && target) {
      target.postMessage(message, '*')
      onConnect(server, device)
    }
  }

  async function onCanvasSize(message) {
    try {
      if (shell.available) {
        const [maximised, fullscreen] = await Promise.all([
          shell.Window.isMaximised(),
          shell.Window.isFullscreen(),
        ])
        if (maximised || fullscreen) {
          log.log('window is maximised or fullscreen, not resizing')
          return
        }
      }
      const size = canvasSize(message.data)
      if (size === null) {
        log.warn(`canvas size without whole width and height, ignored: ${JSON.stringify(message.data)}`)
        return
      }
      resizeFrame(size.width, size.height)
      if (store.state.settings.auto_resize_window_to_canvas && shell.available) {
        const osName = await shell.SystemInfoService.OSName()
        const height = size.height + heightAllowance(osName)
        log.log(`os ${osName}: canvas ${size.width}x${size.height}, window ${size.width}x${height}`)
        await shell.Window.setSize(size.width, height)
      }
    } catch (error) {
      log.error('handling canvas_size failed', error)
    }
  }

  function onUpdate(message) {
    if (shell.available) {
      shell.emit('push-data', message).catch((error) => log.error('push-data failed', error))
    }
  }

  return function onMessage(event) {
    if (!isFromFrame(event, frameWindow())) {
      return
    }
    const message = event.data
    switch (message?.action) {
      case 'dom_ready':
        onDomReady()
        break
      case 'canvas_size':
        return onCanvasSize(message)
      case 'update':
        onUpdate(message)
        break
      default:
        log.warn(`unhandled post message: ${JSON.stringify(message)}`)
    }
  }
}
