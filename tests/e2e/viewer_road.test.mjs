// The operator's road in a browser: the viewer page of Lumivar (backend mode) with a real broker
// and the forwarder simulator. The operator expands the bar, picks the simulated forwarder and
// its device, sees the sample view's live values, logs in and manages the device's users.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { launchBrowser } from './support/lumivar.mjs';
import {
  BOUND_DEVICE,
  DEFAULT_SUPERUSER_PASSWORD,
  FORWARDER_NAME,
  SAMPLE_VIEW_ID,
  startOperatorRoad,
} from './fixtures/operator_road.mjs';
import { waitFor } from '../../tools/forwarder-sim/harness.mjs';
import {
  bar,
  choose,
  collapse,
  corner,
  dialog,
  expand,
  openOptions,
  savedStore,
  screenshot,
  toast,
} from './support/viewer_page.mjs';

const FORWARDER_OPTION = `${FORWARDER_NAME} (127.0.0.1)`;
const DEVICE_OPTION = `${BOUND_DEVICE.friendly_name} (${BOUND_DEVICE.uuid})`;

// The time-out only guards against a hang; it asserts nothing about speed.
describe('operator road in the viewer page', { timeout: 300_000 }, () => {
  let road;
  let browser;
  let page;

  before(async () => {
    road = await startOperatorRoad({ waitForDiscovery: true });
    browser = await launchBrowser();
    // One context for the whole road: the store in local storage carries from step to step.
    const context = await browser.browser.newContext({ viewport: { width: 1280, height: 800 } });
    page = await context.newPage();
    await page.goto(`${road.baseUrl}/`);
    await page.locator('#app[data-v-app]').waitFor({ state: 'attached' });
  });

  after(async () => {
    await browser?.close();
    await road?.stop();
  });

  // The hosted view's frame, once it has loaded the view of the chosen device.
  async function viewFrame() {
    return waitFor(() => page.frames().find((frame) => frame.url().startsWith(`${road.baseUrl}/view/`)), {
      what: 'the view frame',
    });
  }

  it('a first start shows the collapsed bar', async () => {
    await corner(page).waitFor();
    assert.equal(await bar(page).count(), 0);
    assert.equal(await page.title(), '查看器');
  });

  it('expanding lists the simulated forwarder, and only forwarders with an architecture', async () => {
    await expand(page);
    await page.locator('.server-select').click();
    await openOptions(page).filter({ hasText: FORWARDER_OPTION }).waitFor();
    assert.deepEqual(await openOptions(page).allTextContents(), [FORWARDER_OPTION]);
    await page.keyboard.press('Escape');
  });

  it('choosing the device reloads the page and hands the forwarder the alarm definitions', async () => {
    await choose(page, page.locator('.server-select'), FORWARDER_OPTION);
    const loaded = page.waitForEvent('load');
    await choose(page, page.locator('.expanded-device-select'), DEVICE_OPTION);
    await loaded;

    const saved = await savedStore(page);
    assert.equal(saved.selected_server.name, FORWARDER_NAME);
    assert.equal(saved.selected_device.uuid, BOUND_DEVICE.uuid);

    const received = await waitFor(async () => {
      const last = await road.sim.client.lastAlarmDefs().catch(() => null);
      return last?.uuid === BOUND_DEVICE.uuid && last?.view_id === SAMPLE_VIEW_ID ? last : null;
    }, { what: 'the alarm definitions at the forwarder' });
    assert.ok(received.defs.length > 0);
    assert.ok(received.defs.every((def) => def.uuid === BOUND_DEVICE.uuid && def.view_id === SAMPLE_VIEW_ID));

    // The view reported its canvas: the frame takes it and is drawn at the window's height.
    await viewFrame();
    const object = page.locator('object#hmiView');
    await page.waitForFunction(() => document.querySelector('object#hmiView').getAttribute('height') === '600');
    assert.equal(await object.getAttribute('width'), '1024');
    const box = await object.boundingBox();
    assert.equal(Math.round(box.height), 800);
  });

  it('the sample view shows the device\'s live values', async () => {
    const frame = await viewFrame();
    assert.equal(
      await frame.locator('#link-target').textContent(),
      `${BOUND_DEVICE.uuid} @ 127.0.0.1:1884`,
      'the view received the connection message',
    );
    await frame.locator('#link-state[data-state="open"]').waitFor();
    await frame.waitForFunction(() => /^-?\d+\.\d/.test(document.querySelector('[data-key="data_10001"]').textContent));
    const first = await frame.locator('[data-key="data_10001"]').textContent();
    await frame.waitForFunction((before) => document.querySelector('[data-key="data_10001"]').textContent !== before, first);

    await bar(page).waitFor();
    await screenshot(page, 'viewer-sample-expanded');
    await collapse(page);
    await screenshot(page, 'viewer-sample-collapsed');
    await expand(page);
  });

  it('a failed login shows "验证失败" and closes the dialog', async () => {
    await page.locator('.user-button').click();
    const login = dialog(page, '用户登录');
    await login.waitFor();
    assert.equal(await login.getByRole('button', { name: '登录' }).isDisabled(), true);
    await login.locator('.login-password input').fill('not the password');
    await login.getByRole('button', { name: '登录' }).click();
    await toast(page, '验证失败');
    await login.waitFor({ state: 'hidden' });
    assert.equal((await page.locator('.user-name').textContent()).trim(), '未登录');
  });

  it('a superuser login shows the users button; duplicate levels are refused', async () => {
    await page.locator('.user-button').click();
    const login = dialog(page, '用户登录');
    await login.waitFor();
    await login.locator('.login-password input').fill(DEFAULT_SUPERUSER_PASSWORD);
    await login.locator('.login-password input').press('Enter');
    await login.waitFor({ state: 'hidden' });
    await page.locator('.user-name', { hasText: '超级管理员' }).waitFor();
    await page.locator('.users-button').click();
    const users = dialog(page, '用户管理');
    await users.waitFor();
    const rows = users.locator('.el-table__body tr');
    assert.equal(await rows.count(), 0, 'the superuser is not listed');
    for (const name of ['op-a', 'op-b']) {
      await users.getByRole('button', { name: '添加用户' }).click();
      const row = rows.last();
      await row.locator('.user-name input').fill(name);
      await row.locator('.user-level input').fill('3');
      await row.locator('.user-level input').blur();
      await row.locator('.user-password input').fill(`${name}-pw`);
    }
    await users.getByRole('button', { name: '保存' }).click();
    await toast(page, '用户等级不能重复');
    assert.equal(await users.isVisible(), true);

    await rows.last().locator('.user-level input').fill('4');
    await rows.last().locator('.user-level input').blur();
    await users.getByRole('button', { name: '保存' }).click();
    await toast(page, '已更新用户列表');
    await users.waitFor({ state: 'hidden' });

    // Listed again, with every password field empty.
    await page.locator('.users-button').click();
    await users.waitFor();
    assert.equal(await rows.count(), 2);
    assert.deepEqual(await rows.locator('.user-password input').evaluateAll((inputs) => inputs.map((i) => i.value)), ['', '']);
    await users.getByRole('button', { name: '取消' }).click();
    await users.waitFor({ state: 'hidden' });
  });

  it('the device hears the superuser\'s level, and the view shows it', async () => {
    await page.locator('.user-name', { hasText: '超级管理员' }).waitFor();
    const frame = await viewFrame();
    await frame.waitForFunction(() => document.querySelector('[data-key="data_2000"]').textContent === '99');
  });

  it('the settings toggles survive a reload', async () => {
    await page.locator('.settings-button').click();
    const settings = dialog(page, '界面设置');
    await settings.waitFor();
    await settings.getByText('顶部栏按钮配置', { exact: true }).click();
    await settings.getByText('隐藏调试按钮').click();
    await settings.getByRole('button', { name: '保存' }).click();
    await settings.waitFor({ state: 'hidden' });
    assert.equal(await page.locator('.debug-button').count(), 0);

    await page.reload();
    await bar(page).waitFor();
    // The reload ended the login; the setting stays.
    assert.equal((await page.locator('.user-name').textContent()).trim(), '未登录');
    assert.equal(await page.locator('.users-button').count(), 0);
    assert.equal(await page.locator('.debug-button').count(), 0);
    assert.equal((await savedStore(page)).settings.hide_debug_tool, true);
  });

  it('logging out asks first', async () => {
    await page.locator('.user-button').click();
    const login = dialog(page, '用户登录');
    await login.waitFor();
    await login.locator('.login-password input').fill(DEFAULT_SUPERUSER_PASSWORD);
    await login.getByRole('button', { name: '登录' }).click();
    await page.locator('.user-name', { hasText: '超级管理员' }).waitFor();

    await page.locator('.user-button').click();
    const box = page.locator('.el-message-box');
    await box.waitFor();
    assert.equal((await box.locator('.el-message-box__title').textContent()).trim(), '登出');
    assert.equal((await box.locator('.el-message-box__message').textContent()).trim(), '确认登出？');
    await box.getByRole('button', { name: '取消' }).click();
    await toast(page, '已取消登出');

    await page.locator('.user-button').click();
    await box.getByRole('button', { name: '确定' }).click();
    await page.locator('.user-name', { hasText: '未登录' }).waitFor();
    await toast(page, '已登出');
  });
});
