// The sample view's page logic: asks the viewer for its connection, opens the device
// WebSocket, shows the formatted values and sends the start/stop command.
import {
  canvasSizeMessage,
  commandFrame,
  connectionFromMessage,
  connectionFromQuery,
  displayText,
  domReadyMessage,
  isOn,
  RUNNING_KEY,
  sameConnection,
  snapshotFromFrame,
  socketUrl,
} from './protocol.js';

const RECONNECT_DELAY_MS = 2000;

const hosted = window.parent !== window;
let connection = null;
let socket = null;
let reconnectTimer = 0;
let frames = 0;
let running = null;

const byId = (id) => document.getElementById(id);

function setLinkState(state, text) {
  const pill = byId('link-state');
  pill.dataset.state = state;
  pill.textContent = text;
  byId('toggle').disabled = state !== 'open' || running === null;
}

function show(data) {
  for (const element of document.querySelectorAll('[data-key]')) {
    if (element.dataset.key in data) {
      element.textContent = displayText(data[element.dataset.key], element.dataset.suffix);
    }
  }
  for (const element of document.querySelectorAll('[data-switch]')) {
    const key = element.dataset.switch;
    if (key in data) {
      const value = data[key];
      element.textContent =
        value === '' || value === null ? '—' : isOn(value) ? element.dataset.on : element.dataset.off;
    }
  }
  for (const lamp of document.querySelectorAll('[data-lamp]')) {
    if (lamp.dataset.lamp in data) {
      lamp.dataset.on = String(isOn(data[lamp.dataset.lamp]));
    }
  }
  if (RUNNING_KEY in data) {
    running = isOn(data[RUNNING_KEY]);
    const button = byId('toggle');
    button.textContent = running ? '停止机组' : '启动机组';
    button.disabled = socket === null || socket.readyState !== WebSocket.OPEN;
  }
}

function connect() {
  clearTimeout(reconnectTimer);
  const target = connection;
  byId('link-target').textContent = `${target.uuid} @ ${target.address}:${target.mqttPort}`;
  setLinkState('connecting', '连接中');
  const ws = new WebSocket(socketUrl(window.location, target));
  socket = ws;
  ws.addEventListener('open', () => {
    if (socket === ws) setLinkState('open', '已连接');
  });
  ws.addEventListener('message', (event) => {
    if (socket !== ws || typeof event.data !== 'string') return;
    const snapshot = snapshotFromFrame(event.data, target.uuid);
    if (snapshot === null) return;
    frames += 1;
    byId('frames').textContent = String(frames);
    byId('updated').textContent = new Date(snapshot.time || Date.now()).toLocaleTimeString();
    show(snapshot.data);
  });
  ws.addEventListener('close', () => {
    if (socket !== ws) return;
    socket = null;
    setLinkState('closed', '已断开，重连中');
    reconnectTimer = setTimeout(connect, RECONNECT_DELAY_MS);
  });
}

function useConnection(next) {
  if (sameConnection(connection, next) && socket !== null) return;
  connection = next;
  if (socket !== null) {
    const old = socket;
    socket = null;
    old.close(1000);
  }
  connect();
}

function sendToggle() {
  if (socket === null || socket.readyState !== WebSocket.OPEN || running === null) return;
  const frame = commandFrame(connection, !running);
  socket.send(JSON.stringify(frame));
  // The viewer relays "update" messages to its debug panel.
  if (hosted) window.parent.postMessage(frame, '*');
}

window.addEventListener('message', (event) => {
  if (!hosted || event.source !== window.parent) return;
  const next = connectionFromMessage(event.data);
  if (next !== null) useConnection(next);
});

byId('toggle').addEventListener('click', sendToggle);

const fromQuery = connectionFromQuery(window.location.search);
if (fromQuery !== null) {
  useConnection(fromQuery);
} else if (!hosted) {
  byId('link-target').textContent = '在查看器中打开，或在地址后加 ?uuid=设备&server=地址:端口';
}
if (hosted) {
  window.parent.postMessage(domReadyMessage(), '*');
  window.parent.postMessage(canvasSizeMessage(), '*');
}
