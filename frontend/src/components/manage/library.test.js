// The management page's operations on the view library, against a stand-in HTTP client.
import { describe, expect, it, vi } from 'vitest'
import {
  DUPLICATE_UUID_MESSAGE,
  UPLOAD_ERROR_MESSAGE,
  deleteQuestion,
  filesOfDrop,
  formatUploadTime,
  useViewLibrary,
} from './library.js'
import { fakeHttp, networkError, statusError } from '../../../tests/unit/fake_http.js'

const VIEW_A = { id: 1, name: '冷水机组', version: 3, device_name: 'CH-1', dir_name: 'chiller', created_at: '2025-01-07T09:15:02+08:00' }
const VIEW_B = { id: 2, name: '水泵', version: 1, device_name: 'P-1', dir_name: 'pump', created_at: '2025-01-08T10:00:00+08:00', bound_devices: ['dev-1'] }

const listRoutes = (views = [VIEW_B, VIEW_A], defaultView = VIEW_A) => ({
  'GET /api/v1/views': () => ({ success: true, data: { views: structuredClone(views), default_view_id: defaultView?.id } }),
  'GET /api/v1/views/default': () =>
    defaultView ? { success: true, data: { default_view: structuredClone(defaultView) } } : { success: false, message: 'default view is not set' },
})

function setup(routes = listRoutes(), options = {}) {
  const http = fakeHttp(routes)
  const shell = { emit: vi.fn(async () => null), on: vi.fn(() => vi.fn()) }
  const toast = { error: vi.fn() }
  const library = useViewLibrary({ http, shell, uploadInPage: true, toast, ...options })
  return { http, shell, toast, library }
}

const file = (name) => ({ name })
const quietConsole = () => [vi.spyOn(console, 'warn'), vi.spyOn(console, 'error')].map((spy) => spy.mockImplementation(() => {}))

describe('fetching the lists', () => {
  it('takes the views and the default view', async () => {
    const { library } = setup()
    await library.getDeviceViewList()
    expect(library.views.value.map((v) => v.id)).toEqual([2, 1])
    expect(library.defaultView.value.id).toBe(1)
    expect(library.isDefault(VIEW_A)).toBe(true)
    expect(library.isDefault(VIEW_B)).toBe(false)
  })

  it.each([
    ['fail', { 'GET /api/v1/views': () => Promise.reject(networkError()), 'GET /api/v1/views/default': () => Promise.reject(statusError(500)) }],
    ['lack their members', { 'GET /api/v1/views': { success: false, message: 'x' }, 'GET /api/v1/views/default': { success: false, message: 'default view is not set' } }],
  ])('keeps what it had when the replies %s', async (_, failing) => {
    const spies = quietConsole()
    const routes = listRoutes()
    const { library, http } = setup(routes)
    await library.getDeviceViewList()
    Object.assign(http.routes, failing)
    await library.getDeviceViewList()
    expect(library.views.value.map((v) => v.id)).toEqual([2, 1])
    expect(library.defaultView.value.id).toBe(1)
    spies.forEach((spy) => spy.mockRestore())
  })

  it('marks no card as default while no default view is set', async () => {
    const spies = quietConsole()
    const { library } = setup(listRoutes([VIEW_A], null))
    await library.getDeviceViewList()
    expect(library.defaultView.value).toEqual({ id: 0 })
    expect(library.isDefault(VIEW_A)).toBe(false)
    spies.forEach((spy) => spy.mockRestore())
  })
})

describe('uploads', () => {
  it('in a browser, sends the archives one after another, tells each failure and then fetches the lists', async () => {
    const order = []
    let running = 0
    const upload = vi.fn(async (f) => {
      running += 1
      order.push(`start ${f.name}`)
      expect(running).toBe(1)
      await Promise.resolve()
      running -= 1
      order.push(`end ${f.name}`)
      if (f.name === 'bad.zip') throw statusError(500)
    })
    const { library, http, toast } = setup(listRoutes(), { upload })
    await library.processDroppedFile([file('a.zip'), file('notes.txt'), file('B.ZIP'), file('bad.zip'), file('c.zip')])
    expect(order).toEqual(['start a.zip', 'end a.zip', 'start bad.zip', 'end bad.zip', 'start c.zip', 'end c.zip'])
    expect(toast.error.mock.calls).toEqual([[UPLOAD_ERROR_MESSAGE]])
    expect(http.sent()).toEqual(['GET /api/v1/views', 'GET /api/v1/views/default'])
  })

  it('with only files that are no archives uploads nothing, says nothing and fetches the lists', async () => {
    const upload = vi.fn()
    const { library, http, toast } = setup(listRoutes(), { upload })
    await library.processDroppedFile([file('readme.txt'), file('view.ZIP')])
    expect(upload).not.toHaveBeenCalled()
    expect(toast.error).not.toHaveBeenCalled()
    expect(http.sent()).toEqual(['GET /api/v1/views', 'GET /api/v1/views/default'])
  })

  it.each([
    [true, 1, []],
    [false, 0, [['open-file-picker']]],
  ])('upload button, uploading in the page %s: file chooser opened %i times, shell events %j', (uploadInPage, chosen, emitted) => {
    const chooseFiles = vi.fn()
    const { library, shell, http } = setup(listRoutes(), { uploadInPage, chooseFiles })
    library.openFilePicker()
    expect(chooseFiles).toHaveBeenCalledTimes(chosen)
    expect(shell.emit.mock.calls).toEqual(emitted)
    expect(http.calls).toEqual([])
  })

  it('takes the dropped items that are files, else the dropped files', () => {
    const a = file('a.zip')
    const b = file('b.zip')
    const items = [
      { kind: 'string', getAsFile: () => null },
      { kind: 'file', getAsFile: () => a },
    ]
    expect(filesOfDrop({ items, files: [a, b] })).toEqual([a])
    expect(filesOfDrop({ files: [a, b] })).toEqual([a, b])
    expect(filesOfDrop(null)).toEqual([])
  })

  it('in a shell window, fetches on "refresh-view-list" and tells "add-file-error"', async () => {
    const spies = quietConsole()
    const handlers = {}
    const { library, shell, toast, http } = setup()
    shell.on.mockImplementation((name, callback) => {
      handlers[name] = callback
      return vi.fn()
    })
    library.subscribeShellEvents()
    handlers['add-file-error']([{ msg: 'zip: not a valid zip file' }])
    expect(toast.error).toHaveBeenCalledWith(UPLOAD_ERROR_MESSAGE)
    await handlers['refresh-view-list']()
    expect(http.sent()).toEqual(['GET /api/v1/views', 'GET /api/v1/views/default'])
    spies.forEach((spy) => spy.mockRestore())
  })
})

describe('delete, default and rescan', () => {
  it('asks before deleting; cancelling sends nothing', async () => {
    const confirm = vi.fn(async () => Promise.reject(new Error('cancel')))
    const { library, http } = setup({ ...listRoutes(), 'DELETE /api/v1/views': { success: true } }, { confirm })
    await library.removeInfo(VIEW_A)
    expect(confirm).toHaveBeenCalledWith('确认删除界面冷水机组 (版本v3)？', '请确认操作')
    expect(http.calls).toEqual([])

    confirm.mockResolvedValue('confirm')
    await library.removeInfo(VIEW_A)
    expect(http.sent()).toEqual(['DELETE /api/v1/views', 'GET /api/v1/views', 'GET /api/v1/views/default'])
    expect(http.calls[0].payload).toEqual({ id: 1 })
  })

  it.each([
    ['making a view the default', (l) => l.setDefaultView(VIEW_B), ['PUT /api/v1/views', 'GET /api/v1/views/default']],
    ['detecting local views', (l) => l.refreshLocalViews(), ['POST /api/v1/views/refresh_local', 'GET /api/v1/views', 'GET /api/v1/views/default']],
  ])('%s fetches afterwards even when the request fails', async (_, act, sent) => {
    const { library, http } = setup()
    await act(library)
    expect(http.sent()).toEqual(sent)
  })

  it('sends the view\'s id to make it the default', async () => {
    const { library, http } = setup({ ...listRoutes(), 'PUT /api/v1/views': { success: true } })
    await library.setDefaultView(VIEW_B)
    expect(http.calls[0].payload).toEqual({ id: 2 })
  })

  it('names the view and its version in the question', () => {
    expect(deleteQuestion({ name: 'A', version: '1.2' })).toBe('确认删除界面A (版本v1.2)？')
  })
})

describe('UUID tags', () => {
  async function withView(view) {
    const bind = vi.fn(() => ({ success: true }))
    const context = setup({ ...listRoutes([view]), 'POST /api/v1/views/bind_devices': bind })
    await context.library.getDeviceViewList()
    context.http.calls.length = 0
    const card = context.library.views.value[0]
    context.library.showTagInput(card)
    return { ...context, card, bind }
  }

  const sentView = (http) => JSON.parse(http.calls.find((c) => c.url === '/api/v1/views/bind_devices').payload.view)

  it('binds a typed UUID as typed and sends the whole record', async () => {
    const { library, http, card } = await withView(VIEW_A)
    library.tagTexts[card.id] = ' dev 2 '
    await library.handleTagInputConfirm(card)
    expect(sentView(http)).toEqual({ ...VIEW_A, bound_devices: [' dev 2 '] })
    expect(http.sent()).toEqual(['POST /api/v1/views/bind_devices', 'GET /api/v1/views', 'GET /api/v1/views/default'])
    expect([library.tagInputs[card.id], library.tagTexts[card.id]]).toEqual([false, ''])
  })

  it.each([
    ['an empty input closes it', VIEW_A, '', []],
    ['a UUID already listed is refused', VIEW_B, 'dev-1', [DUPLICATE_UUID_MESSAGE]],
  ])('%s without a request', async (_, view, text, toasts) => {
    const { library, http, toast, card } = await withView(view)
    library.tagTexts[card.id] = text
    await library.handleTagInputConfirm(card)
    expect(http.calls).toEqual([])
    expect(toast.error.mock.calls.flat()).toEqual(toasts)
    expect([library.tagInputs[card.id], library.tagTexts[card.id]]).toEqual([false, ''])
  })

  it('removing the last UUID sends an empty list', async () => {
    const { library, http, card } = await withView(VIEW_B)
    await library.handleTagClose(card, 0)
    expect(sentView(http).bound_devices).toEqual([])
  })
})

describe('upload time', () => {
  it('is shown in local time, seconds included', () => {
    const local = new Date(2025, 0, 7, 9, 15, 2, 500)
    expect(formatUploadTime(local.toISOString())).toBe('2025-01-07 09:15:02')
    expect(formatUploadTime(undefined)).toBe('')
  })
})
