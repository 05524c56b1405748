// A login never outlives the choice it was made for: with the real binary, a real broker and the
// simulated devices, a superuser logs in to a device in the viewer page, then chooses another
// device, and later another server; each time the device that was left hears level 0. The link
// dot follows the device whose data the view shows, also after the server changed under it.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import {
  BOUND_DEVICE,
  BROKER_PORT,
  DEFAULT_SUPERUSER_PASSWORD,
  FORWARDER_HTTP_PORT,
  FORWARDER_NAME,
  VNODE_DEVICE,
  startOperatorRoad,
} from './fixtures/operator_road.mjs';
import { waitFor } from '../../tools/forwarder-sim/harness.mjs';
import { bar, choose, dialog, hoveredContrasts, savedStore, screenshot, toast } from './support/viewer_page.mjs';

const SERVER = { name: FORWARDER_NAME, address: '127.0.0.1', hmi_port: String(FORWARDER_HTTP_PORT), mqtt_port: String(BROKER_PORT) };
const SAVED_STORE = {
  selected_server: SERVER,
  selected_device: { uuid: BOUND_DEVICE.uuid, friendly_name: BOUND_DEVICE.friendly_name },
  show_toolbar: true,
};
const deviceOption = (device) => `${device.friendly_name} (${device.uuid})`;
// Liveness bound only.
const LONG_MS = 60_000;

describe('a login ends before the device or the server changes', { timeout: 600_000 }, () => {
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
    await bar(page).waitFor();
  });

  after(async () => {
    await road?.stop();
  });

  // The sample view is live: its WebSocket (and with it the device's tunnel) is open.
  async function viewIsLive() {
    const frame = await waitFor(() => page.frames().find((f) => f.url().startsWith(`${road.baseUrl}/view/`)), {
      what: 'the view frame',
    });
    await frame.locator('#link-state[data-state="open"]').waitFor({ timeout: LONG_MS });
  }

  // Logs in as the superuser; resolves with the command that told the device level 99.
  async function logInAsSuperuser() {
    const afterSeq = await road.sim.client.lastCommandSeq();
    await page.locator('.user-button').click();
    const login = dialog(page, '用户登录');
    await login.waitFor();
    // The password field has the focus: the password can be typed at once.
    const password = login.locator('.login-password input');
    await page.waitForFunction((el) => document.activeElement === el, await password.elementHandle());
    await page.keyboard.type(DEFAULT_SUPERUSER_PASSWORD);
    await page.keyboard.press('Enter');
    await page.locator('.user-name', { hasText: '超级管理员' }).waitFor();
    return road.sim.client.waitForCommand(BOUND_DEVICE.uuid, (c) => c.json?.data?.data_2000 === 99, {
      after: afterSeq,
      what: 'level 99 at the device',
    });
  }

  const levelZero = (after) =>
    road.sim.client.waitForCommand(BOUND_DEVICE.uuid, (c) => c.json?.data?.data_2000 === 0, {
      after,
      what: `level 0 for ${BOUND_DEVICE.uuid}`,
    });

  it('logged in, every bar button stays readable under the pointer, the users button too', async () => {
    await viewIsLive();
    await logInAsSuperuser();
    const contrasts = await hoveredContrasts(page, '.right-group .bar-button');
    assert.ok(contrasts.some(([name]) => name === 'users-button'));
    for (const [name, ratio] of contrasts) {
      assert.ok(ratio >= 3, `${name}: ${ratio.toFixed(2)}:1`);
    }
    await page.locator('.user-button').hover();
    await screenshot(page, 'viewer-bar-logged-in-hover');
    await page.mouse.move(640, 500);
  });

  it('choosing another device logs out of the old one first: it hears level 0', async () => {
    const loginSeq = await road.sim.client.lastCommandSeq();
    const loaded = page.waitForEvent('load');
    await choose(page, page.locator('.expanded-device-select'), deviceOption(VNODE_DEVICE));
    await levelZero(loginSeq);
    await loaded;
    await bar(page).waitFor();
    assert.equal((await page.locator('.user-name').textContent()).trim(), '未登录');
    assert.equal((await savedStore(page)).selected_device.uuid, VNODE_DEVICE.uuid);
  });

  it('choosing another server logs out first; the dot stays with the device the view still shows', async () => {
    // Back to the first device, logged in again.
    const loaded = page.waitForEvent('load');
    await choose(page, page.locator('.expanded-device-select'), deviceOption(BOUND_DEVICE));
    await loaded;
    await bar(page).waitFor();
    await viewIsLive();
    const login = await logInAsSuperuser();
    await bar(page).locator('.link-dot[data-state="online"]').waitFor({ timeout: LONG_MS });

    // A server entered by hand, where nothing answers. The shortcut is the page's, so the focus
    // must be outside the view.
    await bar(page).locator('.label').first().click();
    await page.keyboard.press('Control+m');
    const manual = dialog(page, '手动输入服务器');
    await manual.waitFor();
    await manual.locator('.manual-address input').fill('10.9.8.7');
    await manual.getByRole('button', { name: '添加到列表' }).click();
    await manual.waitFor({ state: 'hidden' });
    await choose(page, page.locator('.server-select'), '(10.9.8.7)');
    await levelZero(login.seq);
    await page.locator('.user-name', { hasText: '未登录' }).waitFor();
    await toast(page, '已登出');
    assert.equal((await savedStore(page)).selected_device, null);
    // The toasts (this one, and the initial-password warning of the login) lie over the dot
    // until they go.
    await page.waitForFunction(() => document.querySelectorAll('.el-message').length === 0);

    // The view still shows the first device's live data, and so does the dot.
    const dot = bar(page).locator('.link-dot');
    assert.equal(await dot.getAttribute('data-state'), 'online');
    await dot.hover();
    const tooltip = page.locator('.link-tooltip').filter({ visible: true });
    await tooltip.waitFor();
    assert.deepEqual((await tooltip.locator('div').allTextContents()).slice(2), [
      `设备：${BOUND_DEVICE.uuid}`,
      `MQTT 服务器：127.0.0.1:${BROKER_PORT}`,
    ]);
    await screenshot(page, 'viewer-dot-follows-view');
  });
});
