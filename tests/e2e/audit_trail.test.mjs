// The audit trail in the interface, with the real binary, broker and simulated devices: the
// warning after a superuser login with the initial password, the users dialog's warning and its
// password change, and the management page's audit section with its filters and refresh.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { BOUND_DEVICE, BROKER_PORT, DEFAULT_SUPERUSER_PASSWORD, FORWARDER_HTTP_PORT, FORWARDER_NAME, startOperatorRoad } from './fixtures/operator_road.mjs';
import { bar, choose, dialog, screenshot, toast } from './support/viewer_page.mjs';

const WARNING = '默认超级管理员密码仍在使用，请尽快修改';
const NEW_PASSWORD = 'Pump-Room-2026';
const SERVER = { name: FORWARDER_NAME, address: '127.0.0.1', hmi_port: String(FORWARDER_HTTP_PORT), mqtt_port: String(BROKER_PORT) };
const SAVED_STORE = {
  selected_server: SERVER,
  selected_device: { uuid: BOUND_DEVICE.uuid, friendly_name: BOUND_DEVICE.friendly_name },
  show_toolbar: true,
};

describe('audit trail and the initial superuser password', { timeout: 600_000 }, () => {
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

  async function logInAsSuperuser(password) {
    await page.locator('.user-button').click();
    const login = dialog(page, '用户登录');
    await login.waitFor();
    await login.locator('.login-password input').fill(password);
    await page.keyboard.press('Enter');
    await page.locator('.user-name', { hasText: '超级管理员' }).waitFor();
  }

  it('a superuser login with the initial password warns, and the users dialog offers the change', async () => {
    await logInAsSuperuser(DEFAULT_SUPERUSER_PASSWORD);
    await toast(page, WARNING);
    // Drawn once the toast's entrance has ended.
    await page.locator('.el-message').filter({ hasText: WARNING }).evaluate((el) => Promise.all(el.getAnimations().map((a) => a.finished)));
    await page.waitForTimeout(400);
    await screenshot(page, 'audit-default-password-toast');

    await page.locator('.users-button').click();
    const users = dialog(page, '用户管理');
    await users.waitFor();
    const warning = users.locator('.default-password-warning');
    await warning.waitFor();
    assert.equal((await warning.locator('.el-alert__title').textContent()).trim(), WARNING);
    await warning.locator('.start-password-change').click();
    await screenshot(page, 'audit-users-dialog-warning');

    // A repeat that differs is caught in the page; nothing is sent.
    await warning.locator('.password-old input').fill(DEFAULT_SUPERUSER_PASSWORD);
    await warning.locator('.password-new input').fill(NEW_PASSWORD);
    await warning.locator('.password-repeat input').fill(`${NEW_PASSWORD}x`);
    await warning.locator('.password-change-save').click();
    await toast(page, '两次输入的新密码不一致');

    await warning.locator('.password-old input').fill(DEFAULT_SUPERUSER_PASSWORD);
    await warning.locator('.password-new input').fill(NEW_PASSWORD);
    await warning.locator('.password-repeat input').fill(NEW_PASSWORD);
    await warning.locator('.password-change-save').click();
    await toast(page, '已修改超级管理员密码');
    await warning.waitFor({ state: 'detached' });
    await users.locator('.users-cancel').click();

    // With the new password the login says nothing about it.
    await page.locator('.user-button').click();
    await page.locator('.el-message-box').filter({ hasText: '确认登出？' }).locator('.el-button--primary').click();
    await page.locator('.user-name', { hasText: '未登录' }).waitFor();
    await logInAsSuperuser(NEW_PASSWORD);
    const users2 = page.locator('.users-button');
    await users2.click();
    await dialog(page, '用户管理').waitFor();
    assert.equal(await page.locator('.default-password-warning').count(), 0);
    await dialog(page, '用户管理').locator('.users-cancel').click();
  });

  it('the management page lists the trail, filters it and fetches it again on demand', async () => {
    const manage = await road.newPage();
    await manage.setViewportSize({ width: 1366, height: 900 });
    const errors = [];
    manage.on('pageerror', (error) => errors.push(error.message));
    await manage.goto(`${road.baseUrl}/#/manage`);
    const section = manage.locator('.audit-section');
    await section.locator('.title-text', { hasText: '审计日志' }).waitFor();
    const rows = section.locator('.el-table__body-wrapper tbody tr');
    await rows.first().waitFor();
    const texts = await rows.allTextContents();
    assert.ok(texts.some((text) => text.includes('login') && text.includes('成功')), texts.join('\n'));
    assert.ok(texts.some((text) => text.includes('superuser_password_changed')), texts.join('\n'));
    await screenshot(manage, 'audit-manage-section');

    await choose(manage, section.locator('.audit-category'), '配置变更');
    await choose(manage, section.locator('.audit-result'), '成功');
    const filtered = await rows.allTextContents();
    assert.ok(filtered.length > 0);
    for (const text of filtered) {
      assert.match(text, /配置变更/);
      assert.match(text, /成功/);
    }
    await screenshot(manage, 'audit-manage-section-filtered');

    // A change made elsewhere shows after " 刷新 ".
    await road.api.changeDevice('AUDIT-E2E-DEVICE');
    await choose(manage, section.locator('.audit-category'), '设备');
    await section.locator('.audit-refresh').click();
    await rows.filter({ hasText: 'AUDIT-E2E-DEVICE' }).first().waitFor();
    assert.deepEqual(errors, []);
    await manage.close();
  });
});
