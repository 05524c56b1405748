// The viewer page and its top bar in an ordinary browser against the binary in backend mode,
// with no forwarder and no view: the collapsed first start, the placeholder, browser mode, the
// settings dialog and its persistence, the manual server dialog and the version dialog.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { startSession } from './support/lumivar.mjs';
import {
  bar,
  choose,
  collapse,
  corner,
  dialog,
  expand,
  hoveredContrasts,
  openOptions,
  openViewer,
  savedStore,
  screenshot,
  toast,
} from './support/viewer_page.mjs';

// The time-out only guards against a hang; it asserts nothing about speed.
describe('viewer page without forwarders', { timeout: 180_000 }, () => {
  let session;
  before(async () => {
    session = await startSession();
  });
  after(async () => {
    await session?.stop();
  });

  it('a first start shows the collapsed bar, the placeholder and runs in browser mode', async () => {
    const { page, errors } = await openViewer(session);
    await corner(page).waitFor();
    assert.equal(await page.title(), '查看器');
    assert.equal(await bar(page).count(), 0);
    assert.equal(await page.locator('.expand-button').isVisible(), true);
    assert.equal(await page.locator('.collapsed-device-select').count(), 0);
    assert.equal(await corner(page).evaluate((el) => getComputedStyle(el).opacity), '0.7');

    const frame = page.locator('object#hmiView');
    assert.equal(await frame.getAttribute('type'), 'text/html');
    assert.equal(await frame.getAttribute('data'), 'http://127.0.0.1:8149/view/index.html');
    // No view is selected: the local server answers 404 and the fallback shows.
    const link = page.getByText('HMI界面管理后台');
    await link.waitFor();
    assert.match((await page.locator('.placeholder').innerText()).replace(/\s+/g, ' '), /界面未配置，请前往 HMI界面管理后台 进行设置。/);

    assert.equal(await page.evaluate(() => typeof window.chrome?.webview?.postMessage), 'function');
    await screenshot(page, 'viewer-placeholder-collapsed');
    assert.deepEqual(errors, []);
  });

  it('expanding shows the bar with no server chosen, and never offers the built-in loopback record', async () => {
    const { page } = await openViewer(session);
    await expand(page);
    assert.equal(await bar(page).evaluate((el) => getComputedStyle(el).height), '60px');
    assert.equal(await page.locator('.server-select').getByText('未选择服务器').count(), 1);
    assert.equal(await page.locator('.expanded-device-select .el-select__wrapper.is-disabled').count(), 1);
    assert.equal((await savedStore(page)).show_toolbar, true);
    await page.locator('.server-select').click();
    await page.locator('.el-select-dropdown__empty').filter({ visible: true }).waitFor();
    assert.equal(await openOptions(page).count(), 0);
    await screenshot(page, 'viewer-placeholder-expanded');

    await page.keyboard.press('Escape');
    await collapse(page);
    assert.equal((await savedStore(page)).show_toolbar, false);
  });

  it('the login button asks for a device first', async () => {
    const { page } = await openViewer(session);
    await expand(page);
    await page.locator('.user-button').click();
    await toast(page, '请先选择设备');
    assert.equal(await dialog(page, '用户登录').count(), 0);
  });

  it('saved settings take effect at once and survive a reload; the buttons section is locked', async () => {
    const { page } = await openViewer(session);
    await expand(page);
    await page.locator('.settings-button').click();
    const settings = dialog(page, '界面设置');
    await settings.waitFor();
    const locked = settings.locator('.el-collapse-item').filter({ hasText: '顶部栏按钮配置 (需要超级管理员权限)' });
    assert.equal(await locked.locator('.el-collapse-item__header.is-disabled, [aria-disabled="true"]').count() > 0, true);

    await settings.getByText('顶部栏样式设置').click();
    await settings.getByText('顶部栏收起时显示设备选择器').click();
    await settings.locator('.collapsed-device-selector-width input').fill('300');
    await settings.getByRole('button', { name: '保存' }).click();
    await settings.waitFor({ state: 'hidden' });

    await collapse(page);
    const selector = page.locator('.collapsed-device-select');
    await selector.waitFor();
    assert.equal(await selector.evaluate((el) => el.getBoundingClientRect().width), 300);

    await page.reload();
    await page.locator('.collapsed-device-select').waitFor();
    const saved = await savedStore(page);
    assert.equal(saved.settings.show_device_selector, true);
    assert.equal(saved.settings.collapsed_device_selector_width, 300);
    assert.equal(saved.settings.hide_debug_tool, false);
  });

  it('Ctrl+M adds a server by hand, listed under its default name', async () => {
    const { page } = await openViewer(session);
    await expand(page);
    await page.locator('body').click({ position: { x: 640, y: 400 } });
    await page.keyboard.press('Control+m');
    const manual = dialog(page, '手动输入服务器');
    await manual.waitFor();
    assert.equal(await manual.locator('.manual-hmi-port input').inputValue(), '8194');
    assert.equal(await manual.locator('.manual-mqtt-port input').inputValue(), '1884');
    await manual.locator('.manual-address input').fill('10.9.8.7');
    await manual.getByRole('button', { name: '添加到列表' }).click();
    await manual.waitFor({ state: 'hidden' });

    await choose(page, page.locator('.server-select'), '手动添加服务器 (10.9.8.7)');
    const saved = await savedStore(page);
    assert.deepEqual(saved.selected_server, { name: '手动添加服务器', address: '10.9.8.7', hmi_port: 8194, mqtt_port: 1884 });
    assert.equal(saved.selected_device, null);
    // The device selector opens up once a server is chosen; nothing answers at that address.
    assert.equal(await page.locator('.expanded-device-select').getByText('未选择设备').count(), 1);
    await page.locator('.expanded-device-select').click();
    const empty = page.locator('.device-empty').filter({ visible: true });
    await empty.filter({ hasText: '无法连接转发器' }).waitFor();
    assert.equal((await empty.innerText()).trim(), '无法连接转发器 10.9.8.7:8194');
    await screenshot(page, 'viewer-forwarder-unreachable');
    await page.keyboard.press('Escape');
  });

  it('every bar button keeps its white icon or text readable under the pointer (3:1 at least)', async () => {
    const { page } = await openViewer(session);
    await corner(page).waitFor();
    const collapsed = await hoveredContrasts(page, '.expand-button');
    await expand(page);
    // The pointer rests on the collapse button right after expanding.
    await screenshot(page, 'viewer-bar-after-expand');
    const expanded = await hoveredContrasts(page, '.right-group .bar-button');
    const all = [...collapsed, ...expanded];
    assert.deepEqual(all.map(([name]) => name), [
      'expand-button', 'user-button', 'fullscreen-button', 'reload-button', 'version-button',
      'debug-button', 'management-button', 'settings-button', 'collapse-button',
    ]);
    for (const [name, ratio] of all) {
      assert.ok(ratio >= 3, `${name}: ${ratio.toFixed(2)}:1`);
    }
    await page.locator('.settings-button').hover();
    await screenshot(page, 'viewer-bar-hover');
  });

  it('in a browser, the management page and the debug panel open in new tabs', async () => {
    const { page } = await openViewer(session);
    const context = page.context();
    const opened = async (click, fragment, title) => {
      const [tab] = await Promise.all([context.waitForEvent('page'), click()]);
      await tab.waitForLoadState();
      assert.equal(new URL(tab.url()).hash, fragment);
      await tab.waitForFunction((expected) => document.title === expected, title);
      await tab.locator('#app[data-v-app]').waitFor({ state: 'attached' });
      return tab;
    };

    const fromLink = await opened(() => page.getByText('HMI界面管理后台').click(), '#/manage', '界面管理');
    await fromLink.getByText('HMI界面管理').first().waitFor();
    await screenshot(fromLink, 'browser-manage-tab');
    await fromLink.close();

    await expand(page);
    (await opened(() => page.locator('.management-button').click(), '#/manage', '界面管理')).close();
    const debugTab = await opened(() => page.locator('.debug-button').click(), '#/debug', '数据调试面板');
    await debugTab.getByText('数据调试面板').first().waitFor();
    await screenshot(debugTab, 'browser-debug-tab');
    await debugTab.close();

    // The setting for the system browser leads to a tab just the same.
    await page.evaluate(() => {
      const saved = JSON.parse(localStorage.getItem('hmi-store'));
      saved.settings.open_management_in_browser = true;
      localStorage.setItem('hmi-store', JSON.stringify(saved));
    });
    await page.reload();
    await bar(page).waitFor();
    (await opened(() => page.locator('.management-button').click(), '#/manage', '界面管理')).close();
  });

  it('in a browser, the full-screen button uses the Fullscreen API', async () => {
    const { page, errors } = await openViewer(session);
    await expand(page);
    await page.locator('.fullscreen-button').click();
    await page.waitForFunction(() => document.fullscreenElement === document.documentElement);
    await page.locator('.fullscreen-button').click();
    await page.waitForFunction(() => document.fullscreenElement === null);
    assert.deepEqual(errors, []);
  });

  it('the version dialog shows the build', async () => {
    const { page } = await openViewer(session);
    await expand(page);
    await page.locator('.version-button').click();
    const version = dialog(page, 'HMI界面版本信息');
    await version.waitFor();
    assert.equal(await version.locator('.app-version').textContent(), 'v2.0.0-beta.12');
    assert.equal(await version.locator('.git-commit').textContent(), '6f42766');
    const expected = await page.evaluate(() => {
      const d = new Date('2024-12-24T08:11:08Z');
      const two = (n) => String(n).padStart(2, '0');
      return `${d.getFullYear()}/${two(d.getMonth() + 1)}/${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
    });
    assert.equal(await version.locator('.build-date').textContent(), expected);
  });

  it('each screen has its title; an unknown fragment shows an empty page', async () => {
    for (const [route, title] of [['/#/manage', '界面管理'], ['/#/debug', '数据调试面板']]) {
      const { page } = await openViewer(session, { path: route });
      await page.waitForFunction((expected) => document.title === expected, title);
      assert.equal(await page.locator('.toolbar').count(), 0);
    }
    const { page } = await openViewer(session, { path: '/#/nowhere' });
    assert.equal(await page.locator('#app').innerText(), '');
    assert.equal(await page.title(), 'Lumivar');
  });
});
