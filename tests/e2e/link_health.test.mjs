// The top bar's link dot and the banner over the view in a browser, with the real binary, a real
// broker and the simulated devices: green while the chosen device's data flows, amber once the
// simulator pauses the device (and a banner once that has lasted), green again when it resumes,
// red while the broker is gone (with its banner) and green once it is back.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { dirname } from 'node:path';

import {
  BOUND_DEVICE,
  BROKER_PORT,
  FORWARDER_HTTP_PORT,
  FORWARDER_NAME,
  startOperatorRoad,
} from './fixtures/operator_road.mjs';
import { startBroker } from '../../tools/forwarder-sim/harness.mjs';
import { bar, collapse, contrastOf, corner, expand, screenshot } from './support/viewer_page.mjs';

// The store as a page left it after the operator chose the simulated forwarder and its device.
const SAVED_STORE = {
  selected_server: { name: FORWARDER_NAME, address: '127.0.0.1', hmi_port: String(FORWARDER_HTTP_PORT), mqtt_port: String(BROKER_PORT) },
  selected_device: { uuid: BOUND_DEVICE.uuid, friendly_name: BOUND_DEVICE.friendly_name },
  show_toolbar: true,
};

// Liveness bound only: data goes stale after 10 s and the page asks every 2 s.
const STATE_TIMEOUT_MS = 60_000;

describe('link dot', { timeout: 600_000 }, () => {
  let road;
  let page;

  before(async () => {
    road = await startOperatorRoad({ browser: true });
    await road.api.changeDevice(BOUND_DEVICE.uuid);
    page = await road.newPage();
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.addInitScript((saved) => {
      if (window.localStorage.getItem('hmi-store') === null) {
        window.localStorage.setItem('hmi-store', saved);
      }
    }, JSON.stringify(SAVED_STORE));
    await page.goto(`${road.baseUrl}/`);
    await page.locator('#app[data-v-app]').waitFor({ state: 'attached' });
  });

  after(async () => {
    await road?.stop();
  });

  const dot = () => bar(page).locator('.link-dot');

  async function waitForDot(state, text) {
    await bar(page).locator(`.link-dot[data-state="${state}"]`).waitFor({ timeout: STATE_TIMEOUT_MS });
    assert.equal(await dot().getAttribute('aria-label'), text);
  }

  // The tooltip's lines while the pointer rests on the dot.
  async function tooltipLines() {
    await dot().hover();
    const tooltip = page.locator('.link-tooltip').filter({ visible: true });
    await tooltip.waitFor();
    const lines = await tooltip.locator('div').allTextContents();
    await page.mouse.move(640, 500);
    return lines;
  }

  const banner = () => page.locator('.link-banner');

  // The banner's text once it shows `state`. The view makes room for it: the banner hides no more
  // of the view than the bar alone does (nothing while the bar is collapsed). It is large and
  // plain enough to be read from across the room.
  async function waitForBanner(state) {
    await page.locator(`.link-banner[data-state="${state}"]`).waitFor({ timeout: STATE_TIMEOUT_MS });
    const box = await banner().boundingBox();
    const view = await page.locator('object#hmiView').boundingBox();
    // boundingBox() would wait for a bar that is not there: without one, nothing is hidden by it.
    const barBox = (await bar(page).count()) > 0 ? await bar(page).boundingBox() : null;
    const barHeight = barBox ? barBox.height : 0;
    if (barBox) assert.ok(Math.abs(box.y - (barBox.y + barBox.height)) <= 1, 'the banner sits under the expanded bar');
    const hidden = box.y + box.height - view.y;
    assert.ok(hidden <= barHeight + 1, `the bar and banner hide ${hidden} px of the view, the bar alone ${barHeight}`);
    assert.ok(Number.parseFloat(await banner().evaluate((el) => getComputedStyle(el).fontSize)) >= 22);
    assert.ok((await contrastOf(banner())) >= 4.5);
    return banner().innerText();
  }

  it('is green while the chosen device sends data, with the age, device and broker in its tooltip', async () => {
    await waitForDot('online', '设备在线');
    const [state, age, device, broker] = await tooltipLines();
    assert.equal(state, '设备在线');
    assert.match(age, /^最近消息：\d+\.\d 秒前$/);
    assert.equal(device, `设备：${BOUND_DEVICE.uuid}`);
    assert.equal(broker, `MQTT 服务器：127.0.0.1:${BROKER_PORT}`);
    assert.equal(await banner().count(), 0);
    await screenshot(page, 'link-dot-online');
  });

  it('turns amber in both forms when the simulator pauses the device', async () => {
    await road.sim.client.pauseDevice(BOUND_DEVICE.uuid);
    await waitForDot('stale', '数据停滞');
    const [state, age] = await tooltipLines();
    assert.equal(state, '数据停滞');
    assert.match(age, /^最近消息：\d+\.\d 秒前$/);
    assert.ok(Number.parseFloat(age.replace('最近消息：', '')) >= 10, age);
    await screenshot(page, 'link-dot-stale');

    await collapse(page);
    await bar(page).waitFor({ state: 'detached' });
    const cornerDot = corner(page).locator('.link-dot');
    assert.equal(await cornerDot.getAttribute('data-state'), 'stale');
    assert.equal(await cornerDot.getAttribute('aria-label'), '数据停滞');
    await screenshot(page, 'link-dot-stale-collapsed');
    await expand(page);
  });

  it('a banner says how long the data has stood still once it has been stale for 10 s', async () => {
    const text = await waitForBanner('stale');
    const pattern = new RegExp(`^数据已停滞 (\\d+) 秒 · 设备 ${BOUND_DEVICE.uuid} · 代理 127\\.0\\.0\\.1:${BROKER_PORT}$`);
    assert.match(text, pattern);
    // Stale from 10 s after the last data, and that for more than 10 s.
    assert.ok(Number(text.match(pattern)[1]) >= 20, text);
    await screenshot(page, 'link-banner-stale-expanded');
    await collapse(page);
    // Measured once the bar has gone and the banner has moved up in its place.
    await bar(page).waitFor({ state: 'detached' });
    await page.waitForFunction(() => document.querySelector('.link-banner')?.getBoundingClientRect().top === 0);
    await waitForBanner('stale');
    await screenshot(page, 'link-banner-stale-collapsed');
    await expand(page);
  });

  it('turns green again when the device resumes, and the banner goes', async () => {
    await road.sim.client.resumeDevice(BOUND_DEVICE.uuid);
    await waitForDot('online', '设备在线');
    await banner().waitFor({ state: 'detached' });
    // The view has its whole height back.
    assert.equal(Math.round((await page.locator('object#hmiView').boundingBox()).y), 0);
  });

  it('is red while the broker is gone, and green once it is back', async () => {
    await road.broker.stop();
    await waitForDot('offline', '未连接');
    await screenshot(page, 'link-dot-offline');
    const text = await waitForBanner('offline');
    assert.match(text, new RegExp(`^连接已中断 \\d+ 秒 · 设备 ${BOUND_DEVICE.uuid} · 代理 127\\.0\\.0\\.1:${BROKER_PORT}$`));
    await screenshot(page, 'link-banner-offline');

    // The same port and directory again: the view and the tunnel keep their broker address.
    const broker = await startBroker({ port: BROKER_PORT, dir: dirname(road.broker.logFile) });
    road.processes.push(broker);
    await waitForDot('online', '设备在线');
    await banner().waitFor({ state: 'detached' });
    const status = await road.api.ok('/api/v1/bridge/status');
    const tunnel = status.tunnels.find((t) => t.id === BOUND_DEVICE.uuid);
    assert.equal(tunnel.server, `127.0.0.1:${BROKER_PORT}`);
    assert.equal(tunnel.connected, true);
    assert.equal(tunnel.reconnects, 1);
  });
});
