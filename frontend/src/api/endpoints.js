// Every route the interface talks to, one function each: the local server's API (relative paths,
// sent through the page's HTTP client to LOCAL_SERVER), a forwarder's own HTTP service
// (absolute addresses), and the addresses the page opens itself (the view frame, the current-data
// stream, the management page in a browser). No other module spells a URL.
import { LOCAL_SERVER, LOOPBACK_SERVER, socketAddress, useHttp } from './client.js'

/** The hosted view's page, loaded into the viewer's frame. */
export const VIEW_PAGE_URL = `${LOCAL_SERVER}/view/index.html`

/** The local server's stream of every device's current data (the debug panel's source). */
export const CURRENT_DATA_SOCKET_URL = socketAddress(LOCAL_SERVER, '/ws/current')

/** The management page as the system browser opens it from a shell window. */
export const MANAGEMENT_PAGE_URL = `${LOOPBACK_SERVER}/#/manage`

/** A forwarder's own HTTP service. */
export const forwarderBase = (server) => `http://${server.address}:${server.hmi_port}`

/**
 * The routes over `http` (the page's client, or a stand-in in tests). Each function resolves
 * with the reply body and rejects as the client does (see client.js).
 */
export function createEndpoints(http) {
  return {
    // Build information: a bare object { version, git_commit, build_date }.
    version: () => http.get('/api/v1/version'),
    // The shell shows and focuses its debug or management window; the reply is not read.
    showDebugWindow: () => http.post('/api/v1/debug'),
    showManagementWindow: () => http.post('/api/v1/management'),
    exportDebugData: (fields) => http.post('/api/v1/debug/export', fields),

    // Forwarders found on the network: a bare array of discovery records.
    discoveredForwarders: () => http.get('/api/v1/discovery/forwarders'),
    // Link health of every tunnel of the live data bridge.
    bridgeStatus: () => http.get('/api/v1/bridge/status'),

    // The view library.
    views: () => http.get('/api/v1/views'),
    defaultView: () => http.get('/api/v1/views/default'),
    uploadView: (file) => {
      const form = new FormData()
      form.append('file', file, file.name)
      return http.axios.post('/api/v1/views', form)
    },
    deleteView: (id) => http.delete('/api/v1/views', { id }),
    makeDefaultView: (id) => http.put('/api/v1/views', { id }),
    bindDevices: (view) => http.post('/api/v1/views/bind_devices', { view: JSON.stringify(view) }),
    rescanLocalViews: () => http.post('/api/v1/views/refresh_local'),
    // The view served for the device from now on, and that view's description.
    changeDevice: (uuid) => http.get(`/api/v1/views/change/${encodeURIComponent(uuid)}`),
    currentViewInfo: () => http.get('/api/v1/views/current_info'),

    // A device's users and the login to it.
    userList: (query) => http.get('/api/v1/user/list', query),
    updateUsers: (fields) => http.post('/api/v1/user/update', fields),
    login: (fields) => http.post('/api/v1/user/login', fields),
    logout: (fields) => http.post('/api/v1/user/logout', fields),
    changeSuperuserPassword: (fields) => http.post('/api/v1/user/change_password', fields),

    // The audit trail's newest records: query { since_id, limit }.
    auditRecords: (query) => http.get('/api/v1/audit', query),

    // A forwarder's devices (a bare array) and the alarm definitions of the view in use.
    forwarderDevices: (server) => http.get(`${forwarderBase(server)}/mqtt_list`),
    updateAlarmDefinitions: (server, fields) => http.post(`${forwarderBase(server)}/api/v1/alarm/update_defs`, fields),
  }
}

/** The routes over the client handed to the screens. */
export function useEndpoints() {
  return createEndpoints(useHttp())
}
