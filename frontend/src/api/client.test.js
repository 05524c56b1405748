// The shared HTTP client: base address, credentials, and the form and query conventions.
import { describe, expect, it, vi } from 'vitest'
import {
  createHttpClient,
  formData,
  LOCAL_SERVER,
  LOOPBACK_SERVER,
  localServerAddress,
  socketAddress,
} from './client.js'

// An axios adapter that records the request and answers `reply`.
function recorder(reply = { status: 200, data: { success: true } }) {
  const seen = []
  const adapter = async (config) => {
    seen.push(config)
    const response = { data: reply.data, status: reply.status, statusText: '', headers: {}, config }
    if (reply.status >= 400) {
      const error = new Error(`Request failed with status code ${reply.status}`)
      error.config = config
      error.response = response
      throw error
    }
    return response
  }
  return { seen, adapter }
}

describe('the HTTP client', () => {
  it('sends relative paths to the local server with credentials and GET parameters in the query', async () => {
    const { seen, adapter } = recorder()
    const http = createHttpClient({ adapter })
    expect(await http.get('/api/v1/user/list', { uuid: 'd 1', is_admin: 'false' })).toEqual({ success: true })
    expect(seen[0].baseURL).toBe(LOCAL_SERVER)
    expect(seen[0].withCredentials).toBe(true)
    expect(seen[0].url).toBe('/api/v1/user/list')
    expect(seen[0].params).toEqual({ uuid: 'd 1', is_admin: 'false' })
    expect(LOCAL_SERVER).toBe('http://127.0.0.1:8149')
  })

  it('posts a multipart form of text fields, and no body without fields', async () => {
    const { seen, adapter } = recorder()
    const http = createHttpClient({ adapter })
    await http.post('/api/v1/user/login', { uuid: 'd', level: 3, is_admin: 'true' })
    expect(seen[0].data).toBeInstanceOf(FormData)
    expect([...seen[0].data.entries()]).toEqual([
      ['uuid', 'd'],
      ['level', '3'],
      ['is_admin', 'true'],
    ])
    await http.post('/api/v1/debug')
    expect(seen[1].data).toBeUndefined()
  })

  it('sends PUT and DELETE parameters in the query', async () => {
    const { seen, adapter } = recorder()
    const http = createHttpClient({ adapter })
    await http.put('/api/v1/views', { id: 7 })
    await http.delete('/api/v1/views', { id: 8 })
    expect(seen.map((config) => [config.method, config.params, config.data])).toEqual([
      ['put', { id: 7 }, undefined],
      ['delete', { id: 8 }, undefined],
    ])
  })

  it('writes a failed request to the console and rejects', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const { adapter } = recorder({ status: 500, data: '' })
    const http = createHttpClient({ adapter })
    await expect(http.post('/api/v1/management')).rejects.toThrow('500')
    expect(error.mock.calls[0][0]).toBe('request failed: POST /api/v1/management: status 500')
    error.mockRestore()
  })
})

describe('formData', () => {
  it('leaves out absent fields and sends JSON as the text of a field', () => {
    const form = formData({ a: undefined, b: null, users: JSON.stringify([{ id: 1 }]) })
    expect([...form.entries()]).toEqual([['users', '[{"id":1}]']])
  })
})

describe('the local server address', () => {
  const at = (href) => {
    const url = new URL(href)
    return { protocol: url.protocol, origin: url.origin }
  }
  it.each([
    ['a shell window', true, true, at('lumivar://lumivar/'), LOOPBACK_SERVER],
    ['a shell window whose page is on http', true, true, at('http://127.0.0.1:8149/'), LOOPBACK_SERVER],
    ['a browser on the server machine', false, true, at('http://127.0.0.1:8149/#/manage'), 'http://127.0.0.1:8149'],
    ['a browser elsewhere, straight to the server', false, true, at('http://10.1.2.3:8149/'), 'http://10.1.2.3:8149'],
    ['a browser behind the TLS proxy', false, true, at('https://hmi.plant.example/#/debug'), 'https://hmi.plant.example'],
    ['the proxy on another port', false, true, at('https://HMI.plant.example:8443/'), 'https://hmi.plant.example:8443'],
    ['the development server', false, false, at('http://localhost:5173/'), LOOPBACK_SERVER],
    ['a page opened from a file', false, true, at('file:///tmp/index.html'), LOOPBACK_SERVER],
    ['an opaque origin', false, true, { protocol: 'https:', origin: 'null' }, LOOPBACK_SERVER],
    ['no location', false, true, null, LOOPBACK_SERVER],
  ])('%s', (_name, inShell, servedByServer, location, expected) => {
    expect(localServerAddress({ inShell, servedByServer, location })).toBe(expected)
  })

  it.each([
    ['http://127.0.0.1:8149', 'ws://127.0.0.1:8149/ws/current'],
    ['https://hmi.plant.example', 'wss://hmi.plant.example/ws/current'],
  ])('streams from %s at %s', (base, expected) => {
    expect(socketAddress(base, '/ws/current')).toBe(expected)
  })

  it('gives a built page in a browser its own origin everywhere but the shell-only address', async () => {
    vi.stubEnv('DEV', false)
    vi.resetModules()
    try {
      const client = await import('./client.js')
      const endpoints = await import('./endpoints.js')
      const origin = window.location.origin
      expect(origin).toMatch(/^http:/)
      expect(origin).not.toBe(LOOPBACK_SERVER)
      expect([client.LOCAL_SERVER, endpoints.VIEW_PAGE_URL, endpoints.CURRENT_DATA_SOCKET_URL]).toEqual([
        origin,
        `${origin}/view/index.html`,
        `${origin.replace(/^http/, 'ws')}/ws/current`,
      ])
      expect(client.createHttpClient().axios.defaults.baseURL).toBe(origin)
      // The system browser is opened only from a shell window, at the loopback address.
      expect(endpoints.MANAGEMENT_PAGE_URL).toBe('http://127.0.0.1:8149/#/manage')
    } finally {
      vi.unstubAllEnvs()
      vi.resetModules()
    }
  })
})
