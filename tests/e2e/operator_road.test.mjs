// The operator's road end to end, with a real broker, the real binary and the simulated
// forwarder and devices: discovery, the device's view, its live values, a frame to the device
// and a superuser login that the device hears about.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import {
  BOUND_DEVICE,
  BROKER_ADDRESS,
  FORWARDER_HTTP_PORT,
  FORWARDER_NAME,
  PAGE_ORIGIN,
  PLAIN_VIEW_ID,
  SAMPLE_VIEW_ID,
  startOperatorRoad,
  VNODE_DEVICE,
  VORLAN_SERIAL,
  waitForForwarder,
  waitForSnapshot,
  waitForVorlan,
} from './fixtures/operator_road.mjs';

let road;
let socket; // the bound device's WebSocket, opened by the snapshot test and used after it

before(async () => {
  road = await startOperatorRoad();
});

after(async () => {
  await socket?.close();
  await road?.stop();
});

const ENUM_TEXTS = ['停机', '运行', '待机', '故障'];
const SWITCH = /^[01]$/;
const ONE_DECIMAL = /^-?\d+\.\d$/;

test('the forwarder appears in /api/v1/discovery/forwarders', async () => {
  const forwarder = await waitForForwarder(road.api);
  assert.equal(forwarder.friendly_name, FORWARDER_NAME);
  assert.equal(forwarder.hmi_port, String(FORWARDER_HTTP_PORT));
  assert.equal(forwarder.mqtt_port, '1884');
  assert.equal(forwarder.arch, 'amd64');

  // The toolbar then asks the forwarder itself for its devices, from the viewer's page.
  const response = await fetch(`http://${forwarder.address}:${forwarder.hmi_port}/mqtt_list`, {
    headers: { Origin: PAGE_ORIGIN },
  });
  assert.equal(response.headers.get('access-control-allow-origin'), PAGE_ORIGIN);
  assert.equal(response.headers.get('access-control-allow-credentials'), 'true');
  const devices = await response.json();
  assert.deepEqual(devices.map((d) => d.uuid), [BOUND_DEVICE.uuid, VNODE_DEVICE.uuid]);
  assert.equal(devices[1].vnode_root, VORLAN_SERIAL);
  assert.equal(devices[1].vnode_id, VNODE_DEVICE.vnode_id);
});

test('the device change route selects the bound view', async () => {
  // No device chosen yet: the default view (the first imported) is selected.
  assert.equal((await road.api.currentInfo()).view_info.id, PLAIN_VIEW_ID);

  await road.api.changeDevice(BOUND_DEVICE.uuid);
  const bound = await road.api.currentInfo();
  assert.equal(bound.view_info.id, SAMPLE_VIEW_ID);
  assert.deepEqual(bound.alarm_definitions.map((a) => a.field), ['data_11301_01', 'data_11301_02', 'data_11301_03', 'data_10003']);

  // A device bound to no view falls back to the default view, and back again.
  await road.api.changeDevice(VNODE_DEVICE.uuid);
  assert.equal((await road.api.currentInfo()).view_info.id, PLAIN_VIEW_ID);
  await road.api.changeDevice(BOUND_DEVICE.uuid);
  assert.equal((await road.api.currentInfo()).view_info.id, SAMPLE_VIEW_ID);

  // The toolbar's next step: the view's alarm definitions go to the forwarder.
  const { response, defs } = await road.api.pushAlarmDefinitions(BOUND_DEVICE.uuid);
  assert.equal(response.headers.get('access-control-allow-origin'), PAGE_ORIGIN);
  const received = await road.sim.client.lastAlarmDefs();
  assert.equal(received.uuid, BOUND_DEVICE.uuid);
  assert.equal(received.view_id, SAMPLE_VIEW_ID);
  assert.deepEqual(received.defs, defs);
  assert.ok(received.defs.every((d) => d.uuid === BOUND_DEVICE.uuid && d.view_id === SAMPLE_VIEW_ID));
});

test('/view/ serves it', async () => {
  await road.api.changeDevice(BOUND_DEVICE.uuid);
  const page = await road.api.request('/view/');
  assert.equal(page.status, 200);
  assert.equal(page.headers.get('content-type'), 'text/html; charset=utf-8');
  assert.match(await page.text(), new RegExp(`data-sample-view="${SAMPLE_VIEW_ID}"`));

  const script = await road.api.request('/view/protocol.js');
  assert.equal(script.status, 200);
  assert.equal(script.headers.get('content-type'), 'text/javascript; charset=utf-8');
  assert.match(await script.text(), /export function socketUrl/);

  // The viewer's frame asks for index.html, which leads to the directory.
  const index = await road.api.request('/view/index.html', { redirect: 'manual' });
  assert.equal(index.status, 301);
  assert.equal(index.headers.get('location'), './');

  await road.api.changeDevice(VNODE_DEVICE.uuid);
  assert.match(await (await road.api.request('/view/')).text(), new RegExp(`data-plain-view="${PLAIN_VIEW_ID}"`));
  await road.api.changeDevice(BOUND_DEVICE.uuid);
});

test('a WebSocket receives formatted snapshots', async () => {
  socket = await road.api.openDeviceSocket(BOUND_DEVICE.uuid);
  const { payload: first, index } = await waitForSnapshot(socket, BOUND_DEVICE.uuid, (p) => 'data_10001' in (p.data ?? {}));
  assert.deepEqual(Object.keys(first), ['action', 'uuid', 'time', 'data']);
  assert.ok(first.time > 1_600_000_000_000);

  const data = first.data;
  const names = Object.keys(data);
  assert.deepEqual(names, [...names].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0)), 'members in byte order');
  for (const key of ['data_10001', 'data_10001_01', 'data_10001_02', 'data_10001_03', 'data_10001_04']) {
    assert.match(data[key], ONE_DECIMAL, key);
  }
  assert.match(data.data_10002, /^\d+\.\d\d$/);
  assert.ok(ENUM_TEXTS.includes(data.data_10003), data.data_10003);
  assert.match(data.data_10004, SWITCH);
  assert.match(data.data_10005, /^\d+$/);
  assert.equal(data.data_10006, 'v2.3.1');
  assert.equal(data.data_10007, '');
  for (const key of ['data_11301', 'data_11301_01', 'data_11301_02', 'data_11301_03']) {
    assert.match(data[key], SWITCH, key);
  }
  assert.match(data.data_2000, /^\d+$/);
  // Only members the view declares rules for (and their sub-keys) are carried on.
  for (const name of names) {
    assert.match(name, /^data_(1000[1-7]|11301|2000)(_0[1-4])?$/, name);
  }

  // The values move.
  await waitForSnapshot(socket, BOUND_DEVICE.uuid, (p) => p.data?.data_10001 !== data.data_10001, {
    after: index,
    what: 'a snapshot with another temperature',
  });
});

test('a frame reaches the simulated device', async () => {
  assert.ok(socket, 'the snapshot test opened the socket');
  const afterSeq = await road.sim.client.lastCommandSeq();
  const frame = JSON.stringify({ action: 'update', uuid: BOUND_DEVICE.uuid, data: { data_10004: 0 } });
  const mark = socket.messages.length - 1;
  socket.send(frame);
  const command = await road.sim.client.waitForCommand(BOUND_DEVICE.uuid, (c) => c.body === frame, { after: afterSeq });
  assert.equal(command.topic, `frontend/${BOUND_DEVICE.uuid}/command`);

  // The device stopped, and the view sees it.
  await waitForSnapshot(socket, BOUND_DEVICE.uuid, (p) => p.data?.data_10004 === '0' && p.data?.data_11301_03 === '1', {
    after: mark,
    what: 'a snapshot of the stopped device',
  });
  socket.send(JSON.stringify({ action: 'update', uuid: BOUND_DEVICE.uuid, data: { data_10004: 1 } }));
  await waitForSnapshot(socket, BOUND_DEVICE.uuid, (p) => p.data?.data_10004 === '1', { what: 'the device running again' });
});

test('a superuser login reaches the device as "data_2000"', async () => {
  assert.ok(socket, 'the snapshot test opened the socket (and with it the tunnel)');
  const afterSeq = await road.sim.client.lastCommandSeq();
  await road.api.superuserLogin(BOUND_DEVICE.uuid, { level: 99 });
  const command = await road.sim.client.waitForCommand(
    BOUND_DEVICE.uuid,
    (c) => c.json?.action === 'update' && c.json?.data?.data_2000 !== undefined,
    { after: afterSeq, what: 'the login notification' },
  );
  assert.equal(command.json.uuid, BOUND_DEVICE.uuid);
  assert.equal(command.json.data.data_2000, 99);
  // No virtual node announces this device.
  assert.equal('vnode_id' in command.json.data, false);
  assert.equal('vnode_root' in command.json.data, false);

  // The device holds the level and reports it back.
  const mark = socket.messages.length - 1;
  await waitForSnapshot(socket, BOUND_DEVICE.uuid, (p) => p.data?.data_2000 === '99', { after: mark, what: 'level 99 in a snapshot' });
});

test('a login for a virtual node names the node; a logout tells level 0', async () => {
  await waitForVorlan(road.api);
  // The notification needs the device's tunnel, which its first WebSocket opens.
  const nodeSocket = await road.api.openDeviceSocket(VNODE_DEVICE.uuid);
  try {
    await waitForSnapshot(nodeSocket, VNODE_DEVICE.uuid);
    let afterSeq = await road.sim.client.lastCommandSeq();
    await road.api.superuserLogin(VNODE_DEVICE.uuid, { level: 42 });
    const login = await road.sim.client.waitForCommand(VNODE_DEVICE.uuid, (c) => c.json?.data?.data_2000 !== undefined, {
      after: afterSeq,
      what: 'the login notification',
    });
    assert.deepEqual(login.json, {
      action: 'update',
      uuid: VNODE_DEVICE.uuid,
      data: { vnode_id: VNODE_DEVICE.vnode_id, vnode_root: VORLAN_SERIAL, data_2000: 42 },
    });

    afterSeq = login.seq;
    await road.api.logout(VNODE_DEVICE.uuid, BROKER_ADDRESS);
    const logout = await road.sim.client.waitForCommand(VNODE_DEVICE.uuid, (c) => c.json?.data?.data_2000 !== undefined, {
      after: afterSeq,
      what: 'the logout notification',
    });
    assert.equal(logout.json.data.data_2000, 0);
  } finally {
    await nodeSocket.close();
  }
});
