// The sample view in a real browser, hosted the way the viewer hosts it: an object element
// on a page that answers "dom_ready" with a connection message. A stand-in for the local
// server serves the view's files and its device WebSocket. Runs in a private network
// namespace (chromium and a listening port).
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { after, before, test } from 'node:test';

import { WebSocketClient } from '../../../tests/e2e/fixtures/websocket.mjs';
import { assertIsolated, ChildProcess, makeTempDir, removeDir, waitFor } from '../../forwarder-sim/harness.mjs';

const VIEW_DIR = new URL('../', import.meta.url);
const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';
const TYPES = { html: 'text/html; charset=utf-8', js: 'text/javascript; charset=utf-8', css: 'text/css; charset=utf-8', json: 'application/json' };
const CONNECTION = { address: '127.0.0.1', hmi_port: '8194', mqtt_port: '1884', uuid: 'dev-1', vnode_root: 'root-1', vnode_id: 'vn-1' };

// The viewer page, reduced to its bridge: records the view's messages, answers "dom_ready".
const HOST_PAGE = `<!doctype html><html><body>
<object id="hmiView" type="text/html" data="/view/index.html"></object>
<script>
window.events = [];
window.connection = ${JSON.stringify(CONNECTION)};
const frame = document.getElementById('hmiView');
window.addEventListener('message', (event) => {
  if (event.source !== frame.contentWindow) return;
  window.events.push(event.data);
  if (event.data.action === 'dom_ready') frame.contentWindow.postMessage(window.connection, '*');
});
window.shown = () => Object.fromEntries([...frame.contentDocument.querySelectorAll('[data-key],[data-switch]')]
  .map((e) => [(e.dataset.key || e.dataset.switch) + (e.dataset.switch ? ':switch' : ''), e.textContent]));
</script></body></html>`;

// A device WebSocket that sends a snapshot every 100 ms and records the frames it receives.
class DeviceSocket {
  constructor(socket, url) {
    this.url = url;
    this.frames = [];
    this.running = '1';
    this.count = 0;
    this.buffer = Buffer.alloc(0);
    this.timer = setInterval(() => this.#snapshot(socket, new URL(url, 'http://x').pathname.slice(4)), 100);
    socket.on('data', (chunk) => this.#read(Buffer.concat([this.buffer, chunk])));
    socket.on('close', () => clearInterval(this.timer));
    socket.on('error', () => clearInterval(this.timer));
  }

  #snapshot(socket, uuid) {
    this.count += 1;
    const data = {
      data_10001: (60 + this.count / 10).toFixed(1), data_10001_01: '58.2', data_10002: '1.23',
      data_10003: '运行', data_10004: this.running, data_10005: String(100 + this.count),
      data_10006: 'v2.3.1', data_10007: '', data_11301: '1', data_11301_01: '1',
      data_11301_02: '0', data_11301_03: '0', data_2000: '0',
    };
    const body = Buffer.from(JSON.stringify({ action: 'data', uuid: decodeURIComponent(uuid), time: Date.now(), data }));
    socket.write(Buffer.concat([Buffer.from([0x81, 126, body.length >> 8, body.length & 255]), body]));
  }

  #read(buffer) {
    for (;;) {
      if (buffer.length < 6) break;
      const length = buffer[1] & 0x7f; // the view's frames are short
      if (buffer.length < 6 + length) break;
      const mask = buffer.subarray(2, 6);
      const payload = Buffer.from(buffer.subarray(6, 6 + length));
      for (let i = 0; i < payload.length; i += 1) payload[i] ^= mask[i % 4];
      if ((buffer[0] & 0x0f) === 1) {
        const text = payload.toString('utf8');
        this.frames.push(text);
        this.running = String(JSON.parse(text).data.data_10004);
      }
      buffer = buffer.subarray(6 + length);
    }
    this.buffer = buffer;
  }
}

let server;
let base;
const sockets = [];
let browser;
let profile;
let page;
let nextId = 0;

async function evaluate(expression) {
  const id = ++nextId;
  page.send(JSON.stringify({ id, method: 'Runtime.evaluate', params: { expression, returnByValue: true } }));
  const { message } = await page.waitForMessage((m) => JSON.parse(m).id === id, { what: `the answer to ${expression}` });
  const reply = JSON.parse(message);
  if (reply.result?.exceptionDetails) throw new Error(JSON.stringify(reply.result.exceptionDetails));
  return reply.result?.result?.value;
}

before(async () => {
  assertIsolated();
  server = createServer((req, res) => {
    const path = req.url.split('?')[0];
    if (path === '/host') {
      res.writeHead(200, { 'content-type': TYPES.html });
      return res.end(HOST_PAGE);
    }
    if (path === '/view/index.html') {
      res.writeHead(301, { location: './' });
      return res.end();
    }
    const name = path === '/view/' ? 'index.html' : path.slice('/view/'.length);
    if (path.startsWith('/view/') && /^[a-z-]+\.(html|js|css|json)$/.test(name)) {
      res.writeHead(200, { 'content-type': TYPES[name.split('.').pop()] });
      return res.end(readFileSync(new URL(name, VIEW_DIR)));
    }
    res.writeHead(404);
    res.end();
  });
  server.on('upgrade', (req, socket) => {
    const accept = createHash('sha1').update(req.headers['sec-websocket-key'] + GUID).digest('base64');
    socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
    sockets.push(Object.assign(new DeviceSocket(socket, req.url), { origin: req.headers.origin }));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  base = `http://127.0.0.1:${server.address().port}`;

  profile = makeTempDir('sample-view-browser');
  browser = new ChildProcess('chromium', 'chromium', [
    '--headless', '--no-sandbox', '--disable-gpu', `--user-data-dir=${profile}`,
    '--remote-debugging-port=0', `${base}/host`,
  ], { logFile: `${profile}/chromium.log` });
  const port = await waitFor(() => browser.output().match(/DevTools listening on ws:\/\/127\.0\.0\.1:(\d+)\//)?.[1], {
    what: 'chromium to open its debugging port',
  });
  const target = await waitFor(async () => {
    const list = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
    return list.find((t) => t.type === 'page' && t.url.endsWith('/host'));
  }, { what: 'the host page in chromium' });
  page = await WebSocketClient.open(target.webSocketDebuggerUrl);
});

after(async () => {
  await page?.close();
  await browser?.stop();
  server?.closeAllConnections();
  server?.close();
  if (profile) removeDir(profile);
});

test('the view says it is ready and gives its canvas size', async () => {
  const events = await waitFor(async () => {
    const list = await evaluate('window.events');
    return list.some((e) => e.action === 'canvas_size') && list;
  }, { what: 'the view\'s first messages' });
  assert.deepEqual(events.slice(0, 2), [
    { action: 'dom_ready' },
    { action: 'canvas_size', data: { width: 1024, height: 600 } },
  ]);
});

test('the connection message opens the device WebSocket on the serving host', async () => {
  const socket = await waitFor(() => sockets[0], { what: 'the view\'s WebSocket' });
  const url = new URL(socket.url, base);
  assert.equal(url.pathname, '/ws/dev-1');
  assert.equal(url.searchParams.get('server'), '127.0.0.1:1884');
  assert.equal(socket.origin, base);
});

test('formatted values are shown with their units', async () => {
  const shown = await waitFor(async () => {
    const values = await evaluate('window.shown()');
    return values.data_10001 !== '—' && values;
  }, { what: 'values on the page' });
  assert.match(shown.data_10001, /^\d+\.\d ℃$/);
  assert.equal(shown.data_10001_01, '58.2 ℃');
  assert.equal(shown.data_10001_02, '—');
  assert.equal(shown.data_10002, '1.23 MPa');
  assert.equal(shown.data_10003, '运行');
  assert.equal(shown['data_10004:switch'], '运行中');
  assert.match(shown.data_10005, /^\d+ 件$/);
  assert.equal(shown.data_10007, '—');
  assert.equal(shown['data_11301:switch'], '有报警');
  // They follow the snapshots.
  await waitFor(async () => (await evaluate('window.shown()')).data_10001 !== shown.data_10001, { what: 'a new temperature' });
});

test('the button sends a command frame and tells the viewer page', async () => {
  await waitFor(() => evaluate(`(() => {
    const button = document.getElementById('hmiView').contentDocument.getElementById('toggle');
    if (button.disabled) return false;
    button.click();
    return true;
  })()`), { what: 'an enabled button' });
  const expected = { action: 'update', uuid: 'dev-1', data: { vnode_id: 'vn-1', vnode_root: 'root-1', data_10004: 0 } };
  const frame = await waitFor(() => sockets[0].frames[0], { what: 'the command frame' });
  assert.deepEqual(JSON.parse(frame), expected);
  const events = await waitFor(async () => {
    const list = await evaluate('window.events');
    return list.some((e) => e.action === 'update') && list;
  }, { what: 'the "update" message' });
  assert.deepEqual(events.find((e) => e.action === 'update'), expected);
  await waitFor(async () => (await evaluate('window.shown()'))['data_10004:switch'] === '已停止', { what: 'the stopped state' });
});

test('a new connection message moves the view to the other device', async () => {
  await evaluate(`document.getElementById('hmiView').contentWindow.postMessage({ ...window.connection, uuid: 'dev-2' }, '*')`);
  const socket = await waitFor(() => sockets.find((s) => s.url.startsWith('/ws/dev-2')), { what: 'a WebSocket for dev-2' });
  assert.equal(new URL(socket.url, base).searchParams.get('server'), '127.0.0.1:1884');
});
