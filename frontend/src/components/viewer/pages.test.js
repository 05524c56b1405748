// The ways out of the viewer, in a shell window and without one.
import { describe, expect, it, vi } from 'vitest'
import { openDebugPanel, openManagement, screenAddress, toggleFullscreen } from './pages.js'

const LOCATION = { origin: 'http://localhost:8149', pathname: '/', href: 'http://localhost:8149/#/' }

function fakes(shellAvailable) {
  const done = []
  const record = (what) => (...args) => {
    done.push([what, ...args])
    return Promise.resolve()
  }
  const shell = {
    available: shellAvailable,
    Browser: { openURL: record('system browser') },
    Window: { toggleFullscreen: record('shell full screen') },
  }
  const api = { showManagementWindow: record('management window'), showDebugWindow: record('debug window') }
  const win = { location: LOCATION, open: (url, target) => done.push(['tab', url, target]) }
  return { done, shell, api, win }
}

describe('opening the other screens', () => {
  it.each([
    ['a shell window', true, false, [['management window']]],
    ['a shell window, set to use the browser', true, true, [['system browser', 'http://127.0.0.1:8149/#/manage']]],
    ['a browser', false, false, [['tab', 'http://localhost:8149/#/manage', '_blank']]],
    ['a browser, set to use the browser', false, true, [['tab', 'http://localhost:8149/#/manage', '_blank']]],
  ])('management from %s', async (_, shellAvailable, inBrowser, expected) => {
    const { done, shell, api, win } = fakes(shellAvailable)
    await openManagement({ api, shell, win, settings: { open_management_in_browser: inBrowser } })
    expect(done).toEqual(expected)
  })

  it.each([
    ['a shell window', true, [['debug window']]],
    ['a browser', false, [['tab', 'http://localhost:8149/#/debug', '_blank']]],
  ])('the debug panel from %s', async (_, shellAvailable, expected) => {
    const { done, shell, api, win } = fakes(shellAvailable)
    await openDebugPanel({ api, shell, win })
    expect(done).toEqual(expected)
  })

  it('keeps the origin and path that served the page', () => {
    expect(screenAddress('#/debug', { origin: 'http://127.0.0.1:8149', pathname: '/index.html' })).toBe(
      'http://127.0.0.1:8149/index.html#/debug',
    )
  })
})

describe('full screen', () => {
  function fakeDocument(fullscreenElement) {
    const doc = {
      fullscreenElement,
      exitFullscreen: vi.fn(async () => {}),
      documentElement: { requestFullscreen: vi.fn(async () => {}) },
    }
    return doc
  }

  it.each([
    ['a browser page in a window', null, 'enter'],
    ['a browser page in full screen', {}, 'exit'],
  ])('%s: the Fullscreen API is asked to %s', async (_, element, expected) => {
    const { shell, done } = fakes(false)
    const doc = fakeDocument(element)
    await toggleFullscreen({ shell, doc })
    expect(doc.documentElement.requestFullscreen).toHaveBeenCalledTimes(expected === 'enter' ? 1 : 0)
    expect(doc.exitFullscreen).toHaveBeenCalledTimes(expected === 'exit' ? 1 : 0)
    expect(done).toEqual([])
  })

  it('a shell window toggles its own full screen', async () => {
    const { shell, done } = fakes(true)
    const doc = fakeDocument(null)
    await toggleFullscreen({ shell, doc })
    expect(done).toEqual([['shell full screen']])
    expect(doc.documentElement.requestFullscreen).not.toHaveBeenCalled()
  })

  it('a refusal reaches the console only', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const { shell } = fakes(false)
    const doc = fakeDocument(null)
    doc.documentElement.requestFullscreen.mockRejectedValue(new TypeError('not allowed'))
    await expect(toggleFullscreen({ shell, doc })).resolves.toBeUndefined()
    expect(error).toHaveBeenCalled()
    error.mockRestore()
  })
})
