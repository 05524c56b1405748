// Page start-up pieces: browser-mode detection, the routes and their titles.
import { describe, expect, it, vi } from 'vitest'
import { createMemoryHistory } from 'vue-router'
import { detectBrowserMode, installBrowserMode } from './browser_mode.js'
import { applyTitle, createAppRouter, routes } from './router.js'

describe('browser mode', () => {
  it.each([
    ['Chromium opened from the local server', { chrome: {} }, false, true],
    ['a shell window', {}, true, false],
    ['a shell window whose engine has a Chromium object', { chrome: {} }, true, false],
    ['a web view with its message bridge', { chrome: { webview: {} } }, false, false],
    ['a browser without the Chromium object', {}, false, false],
  ])('%s → %s', (_, win, shellPresent, expected) => {
    expect(detectBrowserMode(win, shellPresent)).toBe(expected)
  })

  it('installs a stand-in bridge that only logs', () => {
    const win = { chrome: {} }
    const log = vi.spyOn(console, 'log').mockImplementation(() => {})
    expect(installBrowserMode(win, false)).toBe(true)
    win.chrome.webview.postMessage({ hello: 1 })
    expect(log).toHaveBeenCalledWith({ hello: 1 })
    log.mockRestore()
  })
})

describe('routes', () => {
  it('name three screens with their titles', () => {
    expect(routes.map((route) => [route.path, route.meta.title])).toEqual([
      ['/', '查看器'],
      ['/manage', '界面管理'],
      ['/debug', '数据调试面板'],
    ])
  })

  it.each([
    ['/', '查看器'],
    ['/manage', '界面管理'],
    ['/debug', '数据调试面板'],
    ['/nowhere', 'Lumivar'],
  ])('navigating to %s titles the document %s', async (path, title) => {
    document.title = 'Lumivar'
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const router = createAppRouter(createMemoryHistory())
    await router.push(path)
    expect(document.title).toBe(title)
    expect(router.currentRoute.value.matched.length).toBe(path === '/nowhere' ? 0 : 1)
    warn.mockRestore()
  })

  it('leaves the title of a route without one alone', () => {
    const doc = { title: 'x' }
    applyTitle({ meta: {} }, doc)
    expect(doc.title).toBe('x')
  })
})
