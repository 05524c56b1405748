// The management page as a component (outside the shell, uploading in the page): the empty
// library's hint, the cards with the default mark, and moving the default.
import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import ElementPlus from 'element-plus'
import Manage from './Manage.vue'
import { HTTP_KEY } from '../api/client.js'
import { fakeHttp } from '../../tests/unit/fake_http.js'

const VIEWS = [
  { id: 2, name: '水泵', version: 1, device_name: 'P-1', dir_name: 'pump', created_at: '2025-01-08T10:00:00Z', bound_devices: ['dev-1', 'dev-2'] },
  { id: 1, name: '冷水机组', version: 3, device_name: 'CH-1', dir_name: 'chiller', created_at: '2025-01-07T09:15:02Z' },
]

let wrapper
afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  document.body.innerHTML = ''
})

async function mountPage(views = VIEWS) {
  let defaultId = 1
  const http = fakeHttp({
    'GET /api/v1/views': () => ({ success: true, data: { views: structuredClone(views) } }),
    'GET /api/v1/views/default': () => {
      const view = views.find((v) => v.id === defaultId)
      return view ? { success: true, data: { default_view: view } } : { success: false, message: 'default view is not set' }
    },
    'PUT /api/v1/views': ({ id }) => {
      defaultId = id
      return { success: true }
    },
  })
  wrapper = mount(Manage, { global: { plugins: [ElementPlus], provide: { [HTTP_KEY]: http } }, attachTo: document.body })
  await flushPromises()
  return http
}

const card = (name) => wrapper.findAll('.view-card').find((c) => c.find('.view-name').text() === name)
const marks = (c) => [c.classes('is-default'), c.find('.default-badge').exists(), c.find('.home-icon.is-filled').exists()]

describe('management page', () => {
  it('shows only the drop hint for an empty library', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    await mountPage([])
    expect(wrapper.findAll('.view-card')).toHaveLength(0)
    expect(wrapper.find('.drop-hint').text()).toBe('请将导出界面压缩包拖至本窗口以进行添加')
    expect(wrapper.find('.manage-header').text()).toBe('HMI界面管理')
    warn.mockRestore()
  })

  it('draws a card per view with its facts and tags', async () => {
    await mountPage()
    expect(wrapper.find('.drop-hint').exists()).toBe(false)
    const pump = card('水泵')
    expect(pump.find('.view-version').text()).toBe('版本号：v1')
    expect(pump.find('.view-device').text()).toBe('设备类型：P-1')
    expect(pump.find('.view-dir').text()).toBe('目录名：pump')
    expect(pump.find('.view-created').text()).toMatch(/^上传时间：2025-01-0[78] \d\d:00:00$/)
    expect(pump.findAll('.uuid-tag').map((t) => t.text())).toEqual(['dev-1', 'dev-2'])
    expect(pump.find('.add-tag-button').text()).toBe('+ 新增')
  })

  it('moves the badge, the border and the filled icon to the view made default', async () => {
    const http = await mountPage()
    expect(marks(card('冷水机组'))).toEqual([true, true, true])
    expect(marks(card('水泵'))).toEqual([false, false, false])
    expect(card('冷水机组').find('.default-badge').text()).toBe('默认界面')

    const nameLine = card('水泵').find('.name-line')
    expect(nameLine.find('.make-default').exists()).toBe(false)
    await nameLine.trigger('mouseenter')
    await nameLine.find('.make-default').trigger('click')
    await flushPromises()
    expect(http.calls.at(-2)).toMatchObject({ method: 'PUT', url: '/api/v1/views', payload: { id: 2 } })
    expect(marks(card('水泵'))).toEqual([true, true, true])
    expect(marks(card('冷水机组'))).toEqual([false, false, false])
  })

  it('opens the UUID input with the cursor in it', async () => {
    await mountPage()
    await card('冷水机组').find('.add-tag-button').trigger('click')
    await flushPromises()
    const input = card('冷水机组').find('.tag-input input')
    expect(document.activeElement).toBe(input.element)
  })
})
