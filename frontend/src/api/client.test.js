// The shared HTTP client: base address, credentials, and the form and query conventions.
import { describe, expect, it, vi } from 'vitest'
import { createHttpClient, formData, LOCAL_SERVER } from './client.js'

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
