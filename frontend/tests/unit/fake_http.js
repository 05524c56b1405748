// A stand-in for the page's HTTP client: records every request and answers from a table of
// handlers keyed by "METHOD url". A handler returns the reply body, or throws to fail the
// request (`networkError()`, `statusError(status, body)`).
export function fakeHttp(routes = {}) {
  const calls = []
  const answer = (method) => async (url, payload) => {
    calls.push({ method, url, payload })
    const handler = routes[`${method} ${url}`]
    if (!handler) {
      throw networkError(`no route ${method} ${url}`)
    }
    return typeof handler === 'function' ? handler(payload, calls) : handler
  }
  return {
    calls,
    routes,
    get: answer('GET'),
    post: answer('POST'),
    put: answer('PUT'),
    delete: answer('DELETE'),
    /** The requests sent, as "METHOD url". */
    sent: () => calls.map((call) => `${call.method} ${call.url}`),
  }
}

export function networkError(message = 'Network Error') {
  const error = new Error(message)
  error.isAxiosError = true
  return error
}

export function statusError(status, data) {
  const error = new Error(`Request failed with status code ${status}`)
  error.isAxiosError = true
  error.response = { status, data }
  return error
}

/** A store stand-in with the interface store's state and a recorded commit. */
export function fakeStore(state) {
  const commits = []
  return {
    state,
    commits,
    commit(type, payload) {
      commits.push([type, payload])
      if (type === 'SELECT_SERVER') {
        state.selected_server = payload
        state.selected_device = null
      } else if (type === 'SELECT_DEVICE') {
        state.selected_device = payload
      } else if (type === 'UPDATE_SETTINGS') {
        state.settings = payload
      } else if (type === 'TOGGLE_TOOLBAR') {
        state.show_toolbar = !state.show_toolbar
      }
    },
  }
}
