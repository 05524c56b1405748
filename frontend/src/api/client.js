// The one HTTP client of a page. Relative paths go to the local server; absolute addresses (a
// forwarder's) go where they point. Every request carries credentials: in a shell window the
// page's origin is the shell's, so all of its requests are cross-origin.
//
// The local server's address: in a shell window (and under the development server) plain HTTP
// on the loopback host, port 8149. A page that the server itself served to a browser uses its
// own origin, which is the server's, or that of a reverse proxy in front of it: a browser on
// another machine must not call its own loopback, and an https page may not call http.
//
// Conventions: GET, PUT and DELETE send their parameters in the query string; POST sends a
// multipart form of text fields (a JSON document travels as the text of one field). A failed
// request is written to the console and rejects, so a caller can stop a sequence; a caller that
// has nothing to say about a failure just lets it go (see `quietly`).
import axios from 'axios'
import { inject } from 'vue'
import { available as shellAvailable } from '../shell/index.js'

/** The local server as the shell's windows reach it. */
export const LOOPBACK_SERVER = 'http://127.0.0.1:8149'

/**
 * The local server's address for a page at `location`: its own origin when it is in no shell
 * window (`inShell` false), was served by the local server (`servedByServer`: a built page, not
 * the development server's) and was loaded over http or https; else LOOPBACK_SERVER.
 */
export function localServerAddress({ inShell, servedByServer, location }) {
  const web = location != null && (location.protocol === 'http:' || location.protocol === 'https:')
  if (inShell || !servedByServer || !web || !location.origin || location.origin === 'null') {
    return LOOPBACK_SERVER
  }
  return location.origin
}

/** The WebSocket address of `path` on the server at `base` (ws for http, wss for https). */
export function socketAddress(base, path) {
  return `${base.replace(/^http/, 'ws')}${path}`
}

export const LOCAL_SERVER = localServerAddress({
  inShell: shellAvailable,
  servedByServer: !import.meta.env.DEV,
  location: typeof window === 'undefined' ? null : window.location,
})
export const HTTP_KEY = Symbol('http client')

/** A multipart form of text fields; undefined and null fields are left out. */
export function formData(fields) {
  const form = new FormData()
  for (const [name, value] of Object.entries(fields)) {
    if (value !== undefined && value !== null) {
      form.append(name, typeof value === 'string' ? value : String(value))
    }
  }
  return form
}

function describe(error) {
  const config = error.config ?? {}
  const where = `${(config.method ?? 'get').toUpperCase()} ${config.url ?? ''}`
  return error.response ? `${where}: status ${error.response.status}` : `${where}: ${error.message}`
}

export function createHttpClient({ baseURL = LOCAL_SERVER, adapter } = {}) {
  const instance = axios.create({ baseURL, withCredentials: true, ...(adapter ? { adapter } : {}) })
  instance.interceptors.response.use(
    (response) => response,
    (error) => {
      console.error(`request failed: ${describe(error)}`, error)
      return Promise.reject(error)
    },
  )

  return {
    axios: instance,
    /** GET; resolves with the reply body. */
    async get(url, params) {
      return (await instance.get(url, { params })).data
    },
    /** POST of a multipart form; without fields the request has no body. */
    async post(url, fields) {
      const response = fields === undefined ? await instance.post(url) : await instance.post(url, formData(fields))
      return response.data
    },
    async put(url, params) {
      return (await instance.put(url, undefined, { params })).data
    },
    async delete(url, params) {
      return (await instance.delete(url, { params })).data
    },
  }
}

let shared = null

/** The page's client, created on first use. */
export function httpClient() {
  shared ??= createHttpClient()
  return shared
}

/** The client handed to the screens (app.provide(HTTP_KEY, ...)), else the page's own. */
export function useHttp() {
  return inject(HTTP_KEY, null) ?? httpClient()
}

/** Runs a request whose failure needs nothing beyond the console line the client wrote. */
export async function quietly(request) {
  try {
    return await request
  } catch {
    return undefined
  }
}
