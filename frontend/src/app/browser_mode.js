// Browser mode: the page was opened from the local server in a Chromium browser rather than in a
// window of the desktop shell. Importing this module decides it, so main.js imports it first.
import { available as shellAvailable } from '../shell/index.js'

let browserMode = false

/** True when the page runs in an ordinary Chromium browser (no shell, no web view bridge). */
export function detectBrowserMode(win, shellPresent) {
  return !shellPresent && win.chrome != null && win.chrome.webview == null
}

/**
 * Installs the stand-in web view bridge of browser mode (its post operation only logs) and sets
 * the page-wide flag. Returns whether the page runs in browser mode.
 */
export function installBrowserMode(win = window, shellPresent = shellAvailable) {
  if (detectBrowserMode(win, shellPresent)) {
    win.chrome.webview = {
      postMessage(message) {
        console.log(message)
      },
    }
    browserMode = true
  }
  return browserMode
}

/** The page-wide browser-mode flag; the management page picks its upload path by it. */
export function isBrowserMode() {
  return browserMode
}

if (typeof window !== 'undefined') {
  installBrowserMode()
}
