// The shapes of the chosen server and device entries. Both are kept whole in the store and come
// back from local storage as saved: the store drops a restored choice of any other shape, and the
// viewer builds the view's connection message only from entries that pass.

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value)
const isText = (value) => typeof value === 'string'
// Ports are text when the entry was discovered and may be numbers when it was entered by hand.
const isTextOrNumber = (value) => isText(value) || Number.isFinite(value)

/** Whether `value` is a server entry: an object with a text address and two ports. */
export function isServerEntry(value) {
  return isObject(value) && isText(value.address) && isTextOrNumber(value.hmi_port) && isTextOrNumber(value.mqtt_port)
}

/**
 * Whether `value` is a device entry: an object with a non-empty text uuid; a virtual node's device
 * (non-empty vnode_root) also has its root as text and a node id.
 */
export function isDeviceEntry(value) {
  if (!isObject(value) || !isText(value.uuid) || value.uuid === '') {
    return false
  }
  if (value.vnode_root == null || value.vnode_root === '') {
    return true
  }
  return isText(value.vnode_root) && isTextOrNumber(value.vnode_id)
}
