// The sample view's protocol helpers: connection messages, socket address, snapshots, commands.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  canvasSizeMessage,
  commandFrame,
  connectionFromMessage,
  connectionFromQuery,
  displayText,
  domReadyMessage,
  isOn,
  sameConnection,
  snapshotFromFrame,
  socketUrl,
} from '../protocol.js';

const message = { address: '192.168.1.20', hmi_port: '8194', mqtt_port: '1884', uuid: 'dev-1' };

test('the view announces itself with the two actions the viewer page reads', () => {
  assert.deepEqual(domReadyMessage(), { action: 'dom_ready' });
  assert.deepEqual(canvasSizeMessage(), { action: 'canvas_size', data: { width: 1024, height: 600 } });
});

test('a connection message names the forwarder and the device', () => {
  assert.deepEqual(connectionFromMessage(message), {
    address: '192.168.1.20',
    mqttPort: '1884',
    hmiPort: '8194',
    uuid: 'dev-1',
  });
  // Ports stored as numbers by a manually added server work the same.
  assert.equal(connectionFromMessage({ ...message, mqtt_port: 1884 }).mqttPort, '1884');
});

test('virtual node members are taken only with a non-empty root', () => {
  const withNode = connectionFromMessage({ ...message, vnode_root: 'root-1', vnode_id: 'vn-2' });
  assert.equal(withNode.vnodeRoot, 'root-1');
  assert.equal(withNode.vnodeId, 'vn-2');
  const emptyRoot = connectionFromMessage({ ...message, vnode_root: '', vnode_id: 'vn-2' });
  assert.equal('vnodeRoot' in emptyRoot, false);
});

test('other messages are not connection messages', () => {
  for (const data of [
    null,
    'text',
    [message],
    { action: 'dom_ready' },
    { ...message, action: 'update' },
    { ...message, uuid: '' },
    { ...message, uuid: 7 },
    { ...message, address: '' },
    { ...message, mqtt_port: '' },
    { ...message, mqtt_port: '18x' },
    { ...message, mqtt_port: 0 },
  ]) {
    assert.equal(connectionFromMessage(data), null, JSON.stringify(data));
  }
});

test('the page address can carry the connection when the view runs alone', () => {
  const c = connectionFromQuery('?uuid=sim-1&server=127.0.0.1%3A1884');
  assert.deepEqual(c, { address: '127.0.0.1', mqttPort: '1884', hmiPort: '', uuid: 'sim-1' });
  const v6 = connectionFromQuery('?uuid=a&server=[::1]:1884&vnode_root=r&vnode_id=v');
  assert.equal(v6.address, '[::1]');
  assert.equal(v6.vnodeRoot, 'r');
  for (const search of ['', '?uuid=a', '?server=h:1', '?uuid=a&server=host', '?uuid=a&server=:1884', '?uuid=a&server=h:x']) {
    assert.equal(connectionFromQuery(search), null, search);
  }
});

test('the socket goes to the server that served the view, with the broker in "server"', () => {
  const c = connectionFromMessage({ ...message, uuid: 'dev 1/ü' });
  assert.equal(
    socketUrl({ protocol: 'http:', host: '127.0.0.1:8149' }, c),
    'ws://127.0.0.1:8149/ws/dev%201%2F%C3%BC?server=192.168.1.20%3A1884',
  );
  assert.match(socketUrl({ protocol: 'https:', host: 'h' }, c), /^wss:\/\/h\//);
  assert.match(socketUrl({ protocol: 'file:', host: '' }, c), /^ws:\/\/127\.0\.0\.1:8149\//);
});

test('the same device on the same broker is the same connection', () => {
  const a = connectionFromMessage(message);
  assert.equal(sameConnection(a, connectionFromMessage({ ...message, hmi_port: '1' })), true);
  assert.equal(sameConnection(a, connectionFromMessage({ ...message, mqtt_port: '1885' })), false);
  assert.equal(sameConnection(a, connectionFromMessage({ ...message, uuid: 'dev-2' })), false);
  assert.equal(sameConnection(null, a), false);
});

test('snapshots of the device are read, everything else is skipped', () => {
  const frame = JSON.stringify({ action: 'data', uuid: 'dev-1', time: 5, data: { data_1: '3.1' } });
  assert.deepEqual(snapshotFromFrame(frame, 'dev-1'), { time: 5, data: { data_1: '3.1' } });
  assert.deepEqual(snapshotFromFrame('{"action":"data","uuid":"dev-1"}', 'dev-1'), { time: 0, data: {} });
  assert.equal(snapshotFromFrame(frame, 'dev-2'), null);
  assert.equal(snapshotFromFrame('{"action":"update","uuid":"dev-1"}', 'dev-1'), null);
  assert.equal(snapshotFromFrame('not json', 'dev-1'), null);
  assert.equal(snapshotFromFrame('null', 'dev-1'), null);
});

test('formatted values are shown with their unit, empty ones as a dash', () => {
  assert.equal(displayText('63.5', '℃'), '63.5 ℃');
  assert.equal(displayText('运行'), '运行');
  assert.equal(displayText('0', ''), '0');
  assert.equal(displayText('', '℃'), '—');
  assert.equal(displayText(null), '—');
  assert.equal(displayText(undefined), '—');
  assert.equal(isOn('1'), true);
  assert.equal(isOn('0'), false);
  assert.equal(isOn(''), false);
});

test('the start/stop frame has the shape of a device notification', () => {
  const plain = connectionFromMessage(message);
  assert.deepEqual(commandFrame(plain, false), {
    action: 'update',
    uuid: 'dev-1',
    data: { data_10004: 0 },
  });
  const node = connectionFromMessage({ ...message, vnode_root: 'root', vnode_id: 'vn' });
  assert.deepEqual(commandFrame(node, true), {
    action: 'update',
    uuid: 'dev-1',
    data: { vnode_id: 'vn', vnode_root: 'root', data_10004: 1 },
  });
});
