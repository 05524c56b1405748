// Forwarders and their devices as the top bar offers them.
import isEqual from 'lodash-es/isEqual'

const nonEmptyText = (value) => typeof value === 'string' && value !== ''

/**
 * Server entries from the local server's forwarder records (a bare array, or null when there
 * are none): only forwarders that announce an architecture and an MQTT port.
 */
export function serverEntries(records) {
  if (!Array.isArray(records)) {
    return []
  }
  return records
    .filter((record) => record && nonEmptyText(record.arch) && nonEmptyText(record.mqtt_port))
    .map((record) => ({
      name: record.friendly_name,
      address: record.address,
      hmi_port: record.hmi_port,
      mqtt_port: record.mqtt_port,
    }))
}

/**
 * The server list after a fetch: the discovered entries, followed by the servers entered by hand
 * whose address was not discovered (so a server entered by hand stays offered while the page lives).
 */
export function mergeServerLists(discovered, manual) {
  const addresses = new Set(discovered.map((entry) => entry.address))
  return [...discovered, ...manual.filter((entry) => !addresses.has(entry.address))]
}

export const serverLabel = (server) => `${server.name} (${server.address})`
export const deviceLabel = (device) => `${device.friendly_name} (${device.uuid})`

/** The broker of a server entry as the local server takes it: address and MQTT port. */
export const brokerAddress = (server) => `${server.address}:${server.mqtt_port}`

/** The entry of `list` equal to `entry` member by member (text "8194" is not the number 8194). */
export const findEqual = (list, entry) => (entry == null ? undefined : list.find((item) => isEqual(item, entry)))

/**
 * The form that tells the forwarder the alarms of the view in use, from the local server's
 * current view information; null when the reply names no view.
 */
export function alarmDefinitionsForm(uuid, info) {
  const viewId = info?.view_info?.id
  if (info?.view_info == null) {
    return null
  }
  const definitions = Array.isArray(info.alarm_definitions) ? info.alarm_definitions : []
  const defs = definitions.map((definition) => ({ ...definition, uuid, view_id: viewId }))
  return { uuid, view_id: viewId, defs: JSON.stringify(defs) }
}

/** The manual server form as first shown. */
export const emptyManualServer = () => ({ name: '', address: '', hmi_port: 8194, mqtt_port: 1884 })

export const MANUAL_SERVER_NAME = '手动添加服务器'
