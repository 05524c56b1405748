// The sample view's side of its two protocols: the messages it exchanges with the viewer page
// that hosts it, and the device WebSocket of the local server. No DOM here, so it is testable.

export const CANVAS = Object.freeze({ width: 1024, height: 600 });

// The command that switches the simulated device on or off.
export const RUNNING_KEY = 'data_10004';

export const domReadyMessage = () => ({ action: 'dom_ready' });

export const canvasSizeMessage = (canvas = CANVAS) => ({
  action: 'canvas_size',
  data: { width: canvas.width, height: canvas.height },
});

const isText = (value) => typeof value === 'string';
const isPort = (value) =>
  (typeof value === 'number' && Number.isInteger(value) && value > 0) ||
  (isText(value) && /^\d+$/.test(value));

// The viewer page's connection message: a plain object without "action" that names the
// forwarder and the device. Returns the connection, or null for any other message.
export function connectionFromMessage(data) {
  if (data === null || typeof data !== 'object' || Array.isArray(data) || 'action' in data) {
    return null;
  }
  if (!isText(data.address) || data.address === '' || !isPort(data.mqtt_port)) {
    return null;
  }
  if (!isText(data.uuid) || data.uuid === '') {
    return null;
  }
  const connection = {
    address: data.address,
    mqttPort: String(data.mqtt_port),
    hmiPort: data.hmi_port === undefined ? '' : String(data.hmi_port),
    uuid: data.uuid,
  };
  if (isText(data.vnode_root) && data.vnode_root !== '') {
    connection.vnodeRoot = data.vnode_root;
    connection.vnodeId = isText(data.vnode_id) ? data.vnode_id : '';
  }
  return connection;
}

// The same connection from the page's own address (?uuid=...&server=host:port), so the view
// also runs on its own in a browser tab, outside the viewer.
export function connectionFromQuery(search) {
  const params = new URLSearchParams(search);
  const uuid = params.get('uuid');
  const server = params.get('server');
  if (!uuid || !server) {
    return null;
  }
  const colon = server.lastIndexOf(':');
  if (colon <= 0 || !/^\d+$/.test(server.slice(colon + 1))) {
    return null;
  }
  const message = { address: server.slice(0, colon), mqtt_port: server.slice(colon + 1), uuid };
  if (params.get('vnode_root')) {
    message.vnode_root = params.get('vnode_root');
    message.vnode_id = params.get('vnode_id') ?? '';
  }
  return connectionFromMessage(message);
}

export const brokerAddress = (connection) => `${connection.address}:${connection.mqttPort}`;

export const sameConnection = (a, b) =>
  a !== null && b !== null && a.uuid === b.uuid && brokerAddress(a) === brokerAddress(b);

// "/ws/{uuid}?server=address:mqtt_port" on the server that served the view.
export function socketUrl(location, connection) {
  const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
  const host = location.host || '127.0.0.1:8149';
  const server = encodeURIComponent(brokerAddress(connection));
  return `${scheme}://${host}/ws/${encodeURIComponent(connection.uuid)}?server=${server}`;
}

// A data snapshot of the device, or null for frames that are not one.
export function snapshotFromFrame(text, uuid) {
  let payload;
  try {
    payload = JSON.parse(text);
  } catch {
    return null;
  }
  if (payload === null || typeof payload !== 'object' || payload.action !== 'data') {
    return null;
  }
  if (payload.uuid !== uuid) {
    return null;
  }
  const data = payload.data && typeof payload.data === 'object' ? payload.data : {};
  return { time: Number(payload.time) || 0, data };
}

// The text shown for a formatted value; empty values show a dash.
export function displayText(value, suffix = '') {
  if (value === undefined || value === null || value === '') {
    return '—';
  }
  return suffix ? `${value} ${suffix}` : String(value);
}

// Switch values come formatted as "1" and "0".
export const isOn = (value) => value === '1' || value === 1 || value === true || value === 'true';

// The frame that asks the device to start (running true) or stop. It has the shape of the
// viewer's own device notification, virtual node members included when the device has them.
export function commandFrame(connection, running) {
  const data = {};
  if (connection.vnodeRoot) {
    data.vnode_id = connection.vnodeId;
    data.vnode_root = connection.vnodeRoot;
  }
  data[RUNNING_KEY] = running ? 1 : 0;
  return { action: 'update', uuid: connection.uuid, data };
}
