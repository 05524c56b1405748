// The forwarder simulator as a program, against a real broker, inside a private network
// namespace: data on the device topics, commands, the announcement and the HTTP service.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createSocket } from 'node:dgram';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import {
  assertIsolated,
  ChildProcess,
  forwarderSimBinary,
  startBroker,
  startForwarderSim,
  waitFor,
  withTimeout,
} from '../harness.mjs';

const run = promisify(execFile);
const BROKER_PORT = 18830;
const HTTP_PORT = 18194;
const broker = `127.0.0.1:${BROKER_PORT}`;

let mosquitto;
let sim;

before(async () => {
  assertIsolated();
  mosquitto = await startBroker({ port: BROKER_PORT });
  sim = await startForwarderSim({
    httpPort: HTTP_PORT,
    brokerAddress: broker,
    args: ['--device', 'dev-a=Device A', '--device', 'dev-b=设备 B', '--vnode', 'dev-b=vn-b',
           '--vorlan-serial', 'root-1', '--rate', '10', '--serial', 'fw-test'],
  });
});

after(async () => {
  await sim?.stop();
  await mosquitto?.stop();
});

// The next `count` messages on `topic`, as [topic, body] pairs.
async function nextMessages(topic, count) {
  const { stdout } = await run('mosquitto_sub', [
    '-h', '127.0.0.1', '-p', String(BROKER_PORT), '-t', topic, '-v', '-C', String(count), '-W', '30',
  ]);
  return stdout.trim().split('\n').map((line) => {
    const space = line.indexOf(' ');
    return [line.slice(0, space), line.slice(space + 1)];
  });
}

function publish(topic, body) {
  return run('mosquitto_pub', ['-h', '127.0.0.1', '-p', String(BROKER_PORT), '-t', topic, '-m', body]);
}

test('every device publishes data messages whose values change', async () => {
  const messages = await nextMessages('frontend/+/data', 8);
  const byDevice = new Map();
  for (const [topic, body] of messages) {
    const payload = JSON.parse(body);
    assert.deepEqual(Object.keys(payload), ['action', 'uuid', 'time', 'data']);
    assert.equal(payload.action, 'data');
    assert.equal(topic, `frontend/${payload.uuid}/data`);
    assert.ok(payload.time > 1_600_000_000_000);
    if (!byDevice.has(payload.uuid)) byDevice.set(payload.uuid, []);
    byDevice.get(payload.uuid).push(payload);
  }
  assert.deepEqual([...byDevice.keys()].sort(), ['dev-a', 'dev-b']);
  for (const list of byDevice.values()) {
    assert.ok(list.length >= 2);
    const [first, second] = list;
    assert.ok(second.time > first.time);
    assert.notEqual(second.data.data_10001, first.data.data_10001);
    assert.equal(typeof first.data.data_10001_04, 'number');
    assert.equal(typeof first.data.data_10002, 'string');
    assert.equal(typeof first.data.data_10004, 'boolean');
    assert.equal(first.data.data_10007, null);
    assert.equal(typeof first.data.data_11301_03, 'boolean');
  }
});

test('a login notification reaches the device, which then reports its level', async () => {
  const afterSeq = await sim.client.lastCommandSeq();
  const body = '{"action":"update","uuid":"dev-b","data":{"vnode_id":"vn-b","vnode_root":"root-1","data_2000":99}}';
  await publish('frontend/dev-b/command', body);
  const command = await sim.client.waitForCommand('dev-b', (c) => c.body === body, { after: afterSeq });
  assert.equal(command.topic, 'frontend/dev-b/command');
  assert.equal(command.json.data.data_2000, 99);

  const devices = await sim.client.devices();
  assert.equal(devices.find((d) => d.uuid === 'dev-b').level, 99);
  assert.equal(devices.find((d) => d.uuid === 'dev-a').level, 0);
  const [[, data]] = await nextMessages('frontend/dev-b/data', 1);
  assert.equal(JSON.parse(data).data.data_2000, 99);
});

test('a stop command stops the device; frames for unknown devices are recorded too', async () => {
  const afterSeq = await sim.client.lastCommandSeq();
  await publish('frontend/dev-a/command', '{"action":"update","uuid":"dev-a","data":{"data_10004":0}}');
  await publish('frontend/nobody/command', 'not json at all');
  const stranger = await sim.client.waitForCommand('nobody', () => true, { after: afterSeq });
  assert.equal(stranger.body, 'not json at all');
  assert.equal(stranger.json, null);
  await waitFor(async () => (await sim.client.devices()).find((d) => d.uuid === 'dev-a').running === false, {
    what: 'dev-a to stop',
  });
  const [[, data]] = await nextMessages('frontend/dev-a/data', 1);
  assert.equal(JSON.parse(data).data.data_10004, false);
  assert.equal(JSON.parse(data).data.data_11301_03, true);
});

test('the HTTP service lists devices and keeps alarm definitions, for the viewer\'s origins', async () => {
  const list = await fetch(`http://127.0.0.1:${HTTP_PORT}/mqtt_list`, {
    headers: { Origin: 'http://127.0.0.1:8149' },
  });
  assert.equal(list.headers.get('access-control-allow-origin'), 'http://127.0.0.1:8149');
  assert.equal(list.headers.get('access-control-allow-credentials'), 'true');
  assert.deepEqual(await list.json(), [
    { uuid: 'dev-a', friendly_name: 'Device A' },
    { uuid: 'dev-b', friendly_name: '设备 B', vnode_root: 'root-1', vnode_id: 'vn-b' },
  ]);

  const defs = [{ type: 'bit', field: 'data_11301_01', definition: [], uuid: 'dev-a', view_id: 'v-1' }];
  const form = new FormData();
  form.set('uuid', 'dev-a');
  form.set('view_id', 'v-1');
  form.set('defs', JSON.stringify(defs));
  const upload = await fetch(`http://127.0.0.1:${HTTP_PORT}/api/v1/alarm/update_defs`, {
    method: 'POST',
    body: form,
    headers: { Origin: 'lumivar://lumivar.localhost:34115' },
  });
  assert.equal(upload.headers.get('access-control-allow-origin'), 'lumivar://lumivar.localhost:34115');
  assert.deepEqual(await upload.json(), { success: true, message: '' });
  const last = await sim.client.lastAlarmDefs();
  assert.equal(last.uuid, 'dev-a');
  assert.equal(last.view_id, 'v-1');
  assert.deepEqual(last.defs, defs);
  assert.match(last.content_type, /^multipart\/form-data/);
});

test('it announces itself as forwarder and vorlan on loopback', async () => {
  const socket = createSocket({ type: 'udp4', reuseAddr: true });
  const records = new Map();
  const done = new Promise((resolvePromise, reject) => {
    socket.on('error', reject);
    socket.on('message', (payload, from) => {
      const record = JSON.parse(payload.toString('utf8'));
      records.set(record.role, { record, from: from.address });
      if (records.has('forwarder') && records.has('vorlan')) resolvePromise();
    });
  });
  await new Promise((resolvePromise) => socket.bind(9999, '239.255.255.250', resolvePromise));
  socket.addMembership('239.255.255.250', '127.0.0.1');
  try {
    await withTimeout(done, 'both announcements', 15_000);
  } finally {
    socket.close();
  }
  const forwarder = records.get('forwarder');
  assert.equal(forwarder.from, '127.0.0.1');
  assert.equal(forwarder.record.uuid, 'fw-test');
  assert.equal(forwarder.record.hmi_port, String(HTTP_PORT));
  assert.equal(forwarder.record.mqtt_port, String(BROKER_PORT));
  assert.equal(forwarder.record.arch, 'amd64');
  assert.ok(forwarder.record.friendly_name.length > 0);
  assert.equal('vnodes' in forwarder.record, false);
  assert.deepEqual(records.get('vorlan').record.vnodes, [{ ID: 'vn-b', Name: '设备 B', Serial: 'dev-b' }]);
  assert.equal(records.get('vorlan').record.uuid, 'root-1');
});

test('after the broker comes back the devices publish and listen again', async () => {
  await mosquitto.stop();
  await waitFor(async () => !(await sim.client.status()).mqtt_connected, { what: 'the link to drop' });
  mosquitto = await startBroker({ port: BROKER_PORT });
  await waitFor(async () => (await sim.client.status()).mqtt_connected, { what: 'the link to return' });
  const afterSeq = await sim.client.lastCommandSeq();
  // The subscription is renewed on every connection; publish until one arrives, since the
  // connected flag may be set just before the subscription is in place.
  await waitFor(async () => {
    await publish('frontend/dev-a/command', 'again');
    return (await sim.client.commands({ after: afterSeq, device: 'dev-a' })).length > 0;
  }, { what: 'a command after the reconnection', intervalMs: 300 });
  assert.equal((await nextMessages('frontend/dev-a/data', 1)).length, 1);
});

test('a bad command line ends with status 2 and the usage text', async () => {
  const bad = new ChildProcess('forwarder-sim-bad', forwarderSimBinary(), ['--rate', 'fast']);
  assert.equal(await bad.exited, 'exit status 2');
  assert.match(bad.output(), /bad rate[\s\S]*usage: forwarder-sim/);
});
