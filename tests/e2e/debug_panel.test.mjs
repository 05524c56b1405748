// The data debug panel in a browser against the binary in backend mode, with a real broker and
// the forwarder simulator: the device's snapshots while a view is attached, pause, the JSON
// viewer, the context menu, clearing, and (as in a shell window) the view's updates and the
// export written by the local server.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { BOUND_DEVICE, PAGE_ORIGIN, startOperatorRoad } from './fixtures/operator_road.mjs';
import { WebSocketClient } from './fixtures/websocket.mjs';
import { dialog, screenshot, toast } from './support/viewer_page.mjs';
import { installShellStub, recordToasts, shellEvent, shellRequests, toastTexts } from './support/library_pages.mjs';

const DEVICE_COLOUR = 'rgb(0, 79, 184)';
const VIEW_COLOUR = 'rgb(103, 194, 58)';
const LINE_TIME = /^\[\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d\.\d{3}\]$/;

// The time-out only guards against a hang; it asserts nothing about speed.
describe('data debug panel', { timeout: 300_000 }, () => {
  let road;
  let page;
  let device;
  let observer;

  before(async () => {
    road = await startOperatorRoad({ browser: true });
    page = await openDebug();
  });

  after(async () => {
    await device?.close();
    await observer?.close();
    await road?.stop();
  });

  // The panel in a fresh context, as large as the debug window.
  async function openDebug({ shellWindow = false } = {}) {
    const opened = await road.newPage();
    await opened.setViewportSize({ width: 1000, height: 800 });
    await opened.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: road.baseUrl });
    await recordToasts(opened);
    if (shellWindow) await installShellStub(opened);
    await opened.goto(`${road.baseUrl}/#/debug`);
    await opened.locator('.debug-panel').waitFor();
    return opened;
  }

  const count = async (target, section) =>
    Number(/\((\d+) 条\)/.exec(await target.locator(`.${section}-count`).innerText())[1]);
  const countAtLeast = (target, n) =>
    target.waitForFunction((least) => Number(/\((\d+) 条\)/.exec(document.querySelector('.device-count').textContent)[1]) >= least, n);
  const entries = (target, section) => target.locator(`.${section}-list .debug-entry`);

  it('receives the snapshots of a device while a view is attached; pausing stops the count', async () => {
    assert.equal(await page.title(), '数据调试面板');
    assert.equal(await count(page, 'device'), 0, 'no snapshots flow while no view is attached');

    device = await road.api.openDeviceSocket(BOUND_DEVICE.uuid);
    observer = await WebSocketClient.open(`${road.baseUrl.replace(/^http/, 'ws')}/ws/current`, { headers: { Origin: PAGE_ORIGIN } });
    await countAtLeast(page, 3);

    const newest = entries(page, 'device').first();
    assert.match(await newest.locator('.entry-time').innerText(), LINE_TIME);
    assert.equal(await newest.locator('.entry-type').innerText(), '<来自设备>');
    assert.equal(await newest.locator('.entry-type').evaluate((el) => getComputedStyle(el).color), DEVICE_COLOUR);
    const snapshot = JSON.parse(await newest.locator('.entry-content').innerText());
    assert.equal(snapshot.uuid, BOUND_DEVICE.uuid);
    assert.equal(typeof snapshot.data, 'object');

    // From here every snapshot counts, repeated or not.
    await page.getByText('不记录重复的数据').click();
    assert.equal(await page.locator('.skip-repeats input').isChecked(), false);
    await page.getByRole('button', { name: '停止记录' }).click();
    await page.getByRole('button', { name: '继续记录' }).waitFor();
    const paused = await count(page, 'device');
    // Three more snapshots reach another client of the same stream; none is recorded.
    await observer.waitForMessage(() => true, { after: observer.messages.length + 1, what: 'three more snapshots' });
    assert.equal(await count(page, 'device'), paused);
    await screenshot(page, 'debug-panel-paused');

    await page.getByRole('button', { name: '继续记录' }).click();
    await countAtLeast(page, paused + 1);
    await screenshot(page, 'debug-panel');
  });

  it('a double click opens the entry read-only in the JSON viewer; edits never reach the entry', async () => {
    await page.getByRole('button', { name: '停止记录' }).click();
    const entry = entries(page, 'device').first();
    const content = await entry.locator('.entry-content').innerText();

    await entry.dblclick();
    const viewer = dialog(page, 'JSON 查看器');
    await viewer.waitFor();
    assert.equal(await viewer.locator('.read-only-check input').isChecked(), true);
    await viewer.locator('.jse-main').getByText(BOUND_DEVICE.uuid).first().waitFor();
    // The mode buttons speak Chinese.
    assert.deepEqual(await viewer.locator('.jse-menu .jse-group-button').allInnerTexts(), ['文本', '树', '表格']);
    await screenshot(page, 'debug-json-viewer');

    // Writable: replace the whole document in the text mode.
    await viewer.getByText('只读模式').click();
    await viewer.getByRole('button', { name: '文本', exact: true }).click();
    const text = viewer.locator('.cm-content');
    await text.click();
    await page.keyboard.press('ControlOrMeta+a');
    await page.keyboard.type('{"edited": 12345678901234567890123}');
    await text.getByText('12345678901234567890123').waitFor();
    await viewer.getByRole('button', { name: '关闭', exact: true }).click();
    await viewer.waitFor({ state: 'hidden' });

    assert.equal(await entry.locator('.entry-content').innerText(), content);
    await entry.dblclick();
    await viewer.locator('.jse-main').getByText(BOUND_DEVICE.uuid).first().waitFor();
    assert.equal(await viewer.locator('.jse-main').getByText('edited').count(), 0);
    assert.equal(await viewer.locator('.read-only-check input').isChecked(), false, 'the read-only flag stays as left');
    await viewer.getByRole('button', { name: '关闭', exact: true }).click();
    await viewer.waitFor({ state: 'hidden' });
  });

  it('the context menu copies an entry to the clipboard', async () => {
    const entry = entries(page, 'device').first();
    const content = await entry.locator('.entry-content').innerText();
    await entry.click({ button: 'right' });
    const menu = page.locator('.vue-simple-context-menu--active');
    await menu.waitFor();
    assert.deepEqual(await menu.locator('.vue-simple-context-menu__item').allInnerTexts(), ['查看数据', '复制到粘贴板']);
    await screenshot(page, 'debug-context-menu');
    await menu.getByText('复制到粘贴板').click();
    await toast(page, '已复制到粘贴板');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), content);
  });

  it('clearing empties both lists; exporting nothing says "暂无数据"', async () => {
    await page.locator('.clear-button').click();
    assert.deepEqual([await count(page, 'device'), await count(page, 'view')], [0, 0]);
    assert.equal(await page.locator('.debug-entry').count(), 0);
    await page.getByRole('button', { name: '导出数据' }).click();
    await toast(page, '暂无数据');
  });

  it('in a shell window lists the view\'s updates and exports both lists newest first in UTC', async () => {
    const shellPage = await openDebug({ shellWindow: true });
    await countAtLeast(shellPage, 2);
    await shellPage.getByRole('button', { name: '停止记录' }).click();
    const devices = await count(shellPage, 'device');

    const update = { action: 'update', uuid: BOUND_DEVICE.uuid, data: { data_10004: '1' } };
    await shellEvent(shellPage, 'push-data', { action: 'canvas_size', data: { width: 1024, height: 600 } }, 'viewer');
    await shellEvent(shellPage, 'push-data', update, 'viewer');
    await shellPage.locator('.view-count', { hasText: '界面下发 (1 条)' }).waitFor();
    const viewEntry = entries(shellPage, 'view').first();
    assert.equal(await viewEntry.locator('.entry-content').innerText(), JSON.stringify(update));
    assert.equal(await viewEntry.locator('.entry-type').evaluate((el) => getComputedStyle(el).color), VIEW_COLOUR);
    await screenshot(shellPage, 'debug-panel-shell');

    const file = join(road.workDir, 'debug-export.txt');
    await shellPage.evaluate((path) => {
      window.__saveFilePath = path;
    }, file);
    // The stand-in shell's page comes from this server; the real shell's page has the shell's
    // own origin, the only one the export serves. A browser cannot be told to send another
    // Origin, so the request goes out from the test with the shell's.
    await shellPage.route('**/api/v1/debug/export', async (route) => {
      const response = await route.fetch({ headers: { ...route.request().headers(), origin: 'lumivar://lumivar' } });
      await route.fulfill({ response });
    });
    const exported = shellPage.waitForResponse((response) => new URL(response.url()).pathname === '/api/v1/debug/export');
    await shellPage.getByRole('button', { name: '导出数据' }).click();
    assert.deepEqual(await (await exported).json(), { success: true, message: '' });

    const dialogRequest = (await shellRequests(shellPage)).find((r) => r.op === 'dialog.saveFile');
    assert.equal(dialogRequest.title, '保存导出数据');
    assert.match(dialogRequest.defaultFilename, /^HMI数据导出-\d{8}-\d{6}\.txt$/);

    const lines = readFileSync(file, 'utf8').split('\n');
    assert.equal(lines.pop(), '');
    assert.equal(lines.length, devices + 1);
    // The view's update came last, so it leads; its time is the shown local time, in UTC.
    const shown = (await viewEntry.locator('.entry-time').innerText()).slice(1, -1);
    const utc = await shellPage.evaluate((text) => {
      const [y, mo, d, h, mi, s, ms] = text.split(/[/ :.]/).map(Number);
      return new Date(y, mo - 1, d, h, mi, s, ms).toISOString().replace('T', ' ').replace('Z', '');
    }, shown);
    assert.equal(lines[0], `[${utc}] - <界面下发> ${JSON.stringify(update)}`);
    const times = lines.map((line) => /^\[([^\]]+)\]/.exec(line)?.[1]);
    assert.ok(lines.slice(1).every((line) => /^\[[\d: .-]{23}\] - <来自设备> \{.*\}$/.test(line)), lines.join('\n'));
    assert.deepEqual([...times].sort().reverse(), times, 'newest first');
    assert.deepEqual(await toastTexts(shellPage), []);
  });
});
