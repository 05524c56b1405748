// The ways out of the viewer: the view management page, the debug panel and full screen. In a
// shell window the shell does them (its management and debug windows, the window's own full
// screen). Without the shell (the page opened from the local server in a browser) the page does
// them itself: the other screens open in a new tab at their fragment, and full screen is the
// browser's.
import { quietly } from '../../api/client.js'
import { MANAGEMENT_PAGE_URL } from '../../api/endpoints.js'

/** The address of this page's screen at `fragment` ("#/manage"), whatever origin served it. */
export function screenAddress(fragment, location = window.location) {
  return `${location.origin}${location.pathname}${fragment}`
}

/** Opens this page's screen at `fragment` in a new tab. */
export function openScreenInTab(fragment, win = window) {
  win.open(screenAddress(fragment, win.location), '_blank')
}

/**
 * The management page: a new tab without the shell; from a shell window the system browser at
 * the local server's "#/manage" when the settings ask for it, else the management window.
 */
export async function openManagement({ api, settings, shell, win = window }) {
  if (!shell.available) {
    openScreenInTab('#/manage', win)
    return
  }
  if (settings.open_management_in_browser) {
    await shell.Browser.openURL(MANAGEMENT_PAGE_URL).catch((error) =>
      console.error('opening the management page in the browser failed', error),
    )
    return
  }
  await quietly(api.showManagementWindow())
}

/** The debug panel: a new tab without the shell, else the debug window. */
export async function openDebugPanel({ api, shell, win = window }) {
  if (!shell.available) {
    openScreenInTab('#/debug', win)
    return
  }
  await quietly(api.showDebugWindow())
}

/** Full screen on and off: the shell window's, else the browser's (Fullscreen API). */
export async function toggleFullscreen({ shell, doc = document }) {
  try {
    if (shell.available) {
      await shell.Window.toggleFullscreen()
    } else if (doc.fullscreenElement) {
      await doc.exitFullscreen()
    } else {
      await doc.documentElement.requestFullscreen()
    }
  } catch (error) {
    console.error('toggling full screen failed', error)
  }
}
