// The view management page in a browser against the binary in backend mode: the empty library,
// uploads through the file chooser and by dropping, the default view, UUID bindings, deletion,
// and the page as it behaves in a shell window.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { startSession } from './support/lumivar.mjs';
import { dialog, screenshot, toast } from './support/viewer_page.mjs';
import {
  installShellStub,
  recordRequests,
  recordToasts,
  resetLibrary,
  shellEvent,
  shellRequests,
  toastTexts,
  writeBrokenArchive,
} from './support/library_pages.mjs';
import { LumivarClient, buildPlainViewArchive, buildSampleViewArchive } from './fixtures/operator_road.mjs';
import { makeTempDir, removeDir } from '../../tools/forwarder-sim/harness.mjs';

const UPLOAD_ERROR = '上传失败，请检查相同名称的界面目录是否已存在，或文件是否有效HMI导出文件';
const SAMPLE = '示例界面';
const PLAIN = '默认界面';
const DEFAULT_BORDER = 'rgb(56, 119, 255)';

// The time-out only guards against a hang; it asserts nothing about speed.
describe('view management page', { timeout: 300_000 }, () => {
  let session;
  let api;
  let dir;
  let archives;

  before(async () => {
    session = await startSession();
    api = new LumivarClient(session.baseURL);
    dir = makeTempDir('lumivar-manage');
    const built = join(dir, 'archives');
    mkdirSync(built);
    archives = {
      sample: buildSampleViewArchive(built),
      plain: buildPlainViewArchive(built),
      broken: writeBrokenArchive(built),
    };
  });

  after(async () => {
    await session?.stop();
    if (dir) removeDir(dir);
  });

  // The page in a fresh context, as large as the management window, with its toasts and API
  // requests recorded.
  async function openManage({ shellWindow = false } = {}) {
    const page = await session.newPage();
    await page.setViewportSize({ width: 1366, height: 800 });
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    await recordToasts(page);
    if (shellWindow) await installShellStub(page);
    const requests = recordRequests(page);
    await page.goto(`${session.baseURL}/#/manage`);
    await page.locator('.manage').waitFor();
    return { page, errors, requests };
  }

  const card = (page, name) => page.locator('.view-card').filter({ has: page.locator('.view-name', { hasText: name }) });

  // The page's lists arrive: resolves once the next GET /api/v1/views has been answered.
  const listsFetched = (page) =>
    page.waitForResponse((response) => response.request().method() === 'GET' && new URL(response.url()).pathname === '/api/v1/views');

  async function defaultMarks(page, name) {
    const target = card(page, name);
    return {
      badge: await target.locator('.default-badge').count(),
      filled: await target.locator('.home-icon.is-filled').count(),
      border: (await target.evaluate((el) => getComputedStyle(el).borderTopColor)) === DEFAULT_BORDER,
    };
  }

  it('an empty library shows only the drop hint; the help explains the settings', async () => {
    await resetLibrary(api);
    const { page, errors } = await openManage();
    assert.equal(await page.title(), '界面管理');
    const hint = page.locator('.drop-hint');
    await hint.waitFor();
    assert.equal((await hint.innerText()).trim(), '请将导出界面压缩包拖至本窗口以进行添加');
    assert.equal(await page.locator('.view-card').count(), 0);
    await screenshot(page, 'manage-empty');

    await page.getByText('如何设置？').click();
    const help = dialog(page, '界面设置帮助');
    await help.waitFor();
    assert.deepEqual(await help.locator('.help-heading').allInnerTexts(), ['上传界面', '单一界面场景', '多设备+多界面场景']);
    await screenshot(page, 'manage-help');
    await help.getByRole('button', { name: '关闭', exact: true }).click();
    await help.waitFor({ state: 'hidden' });
    assert.deepEqual(errors, []);
  });

  it('uploading the sample view and a bad file through the file chooser shows one error and lists only the sample view', async () => {
    await resetLibrary(api);
    const { page, requests } = await openManage();
    await page.locator('.drop-hint').waitFor();

    const chooser = page.waitForEvent('filechooser');
    await page.getByRole('button', { name: '上传界面' }).click();
    const fetched = listsFetched(page);
    await (await chooser).setFiles([archives.sample, archives.broken]);
    await fetched;

    await card(page, SAMPLE).waitFor();
    assert.equal(await page.locator('.view-card').count(), 1);
    assert.deepEqual(await toastTexts(page), [UPLOAD_ERROR]);
    assert.equal(requests.filter((r) => r === 'POST /api/v1/views').length, 2);
    assert.deepEqual((await api.views()).map((view) => view.dir_name), ['sample-view']);
  });

  it('a drop uploads only names ending in ".zip"; other files are skipped without a word', async () => {
    await resetLibrary(api);
    const { page, requests } = await openManage();
    await page.locator('.drop-hint').waitFor();
    const plainBytes = readFileSync(archives.plain).toString('base64');
    const drop = (files) =>
      page.evaluate((list) => {
        const transfer = new DataTransfer();
        for (const { name, data } of list) {
          transfer.items.add(new File([Uint8Array.from(atob(data), (c) => c.charCodeAt(0))], name));
        }
        // Whether the page cancelled each event: the drag is allowed, the browser opens nothing.
        return ['dragenter', 'dragover', 'drop'].map(
          (type) => !document.querySelector('.drop-hint, .card-list').dispatchEvent(
            new DragEvent(type, { dataTransfer: transfer, bubbles: true, cancelable: true }),
          ),
        );
      }, files);

    let fetched = listsFetched(page);
    assert.deepEqual(await drop([{ name: 'notes.txt', data: 'bm90ZXM=' }, { name: 'PLAIN.ZIP', data: plainBytes }]), [true, true, true]);
    await fetched;
    assert.equal(requests.includes('POST /api/v1/views'), false);
    assert.equal(await page.locator('.view-card').count(), 0);

    fetched = listsFetched(page);
    await drop([{ name: 'plain-view.zip', data: plainBytes }]);
    await fetched;
    await card(page, PLAIN).waitFor();
    assert.equal(requests.filter((r) => r === 'POST /api/v1/views').length, 1);
    assert.deepEqual(await toastTexts(page), []);
  });

  it('"make default" moves the badge, the border and the filled icon', async () => {
    await resetLibrary(api, [archives.plain, archives.sample]);
    const current = (await api.ok('/api/v1/views/default')).default_view.dir_name;
    const [from, to] = current === 'plain-view' ? [PLAIN, SAMPLE] : [SAMPLE, PLAIN];
    const { page } = await openManage();
    await card(page, from).locator('.default-badge').waitFor();
    assert.deepEqual(await defaultMarks(page, from), { badge: 1, filled: 1, border: true });
    assert.deepEqual(await defaultMarks(page, to), { badge: 0, filled: 0, border: false });
    assert.equal(await page.locator('.default-badge').innerText(), '默认界面');

    await card(page, to).locator('.name-line').hover();
    const makeDefault = card(page, to).locator('.make-default');
    assert.equal((await makeDefault.innerText()).trim(), '设置为默认界面');
    await screenshot(page, 'manage-cards');
    await makeDefault.click();
    await card(page, to).locator('.default-badge').waitFor();
    assert.deepEqual(await defaultMarks(page, to), { badge: 1, filled: 1, border: true });
    assert.deepEqual(await defaultMarks(page, from), { badge: 0, filled: 0, border: false });
    assert.notEqual((await api.ok('/api/v1/views/default')).default_view.dir_name, current);
  });

  it('adding and removing a UUID tag persists across a reload; duplicates and empty inputs send nothing', async () => {
    await resetLibrary(api, [archives.sample]);
    const { page, requests } = await openManage();
    const sample = card(page, SAMPLE);
    const tags = sample.locator('.uuid-tag');
    const binds = () => requests.filter((r) => r === 'POST /api/v1/views/bind_devices').length;
    const bound = () => page.waitForResponse((response) => new URL(response.url()).pathname === '/api/v1/views/bind_devices');
    const enter = async (text) => {
      await sample.getByRole('button', { name: '+ 新增' }).click();
      const input = sample.locator('.tag-input input');
      await input.fill(text);
      await input.press('Enter');
      await input.waitFor({ state: 'detached' });
    };

    let saved = bound();
    await enter('line-7');
    await saved;
    assert.deepEqual(await tags.allInnerTexts(), ['line-7']);
    await enter('line-7');
    await toast(page, '已存在重复的UUID');
    await enter('');
    assert.equal(binds(), 1);
    await screenshot(page, 'manage-tags');

    await page.reload();
    await tags.first().waitFor();
    assert.deepEqual(await tags.allInnerTexts(), ['line-7']);
    assert.deepEqual((await api.views())[0].bound_devices, ['line-7']);

    saved = bound();
    await tags.first().locator('.el-tag__close').click();
    await saved;
    await page.reload();
    await sample.waitFor();
    assert.equal(await tags.count(), 0);
    assert.deepEqual((await api.views())[0].bound_devices, []);
  });

  it('a long UUID is cut off inside the card, whole in its tooltip, and can still be unbound', async () => {
    await resetLibrary(api, [archives.sample]);
    const long = `line-${'0123456789abcdef'.repeat(8)}`;
    const view = (await api.views())[0];
    await api.form('/api/v1/views/bind_devices', { view: JSON.stringify({ ...view, bound_devices: [long] }) });
    const { page } = await openManage();
    const sample = card(page, SAMPLE);
    const tag = sample.locator('.uuid-tag');
    await tag.waitFor();
    const cardBox = await sample.boundingBox();
    const close = tag.locator('.el-tag__close');
    const closeBox = await close.boundingBox();
    assert.ok(closeBox.x + closeBox.width <= cardBox.x + cardBox.width, 'the close mark is inside the card');
    assert.equal(await tag.locator('.uuid-text').evaluate((el) => el.scrollWidth > el.clientWidth), true, 'the text is cut off');
    assert.equal(await tag.locator('.uuid-text').evaluate((el) => getComputedStyle(el).textOverflow), 'ellipsis');

    await tag.hover();
    const tooltip = page.locator('.el-popper').filter({ hasText: long }).filter({ visible: true });
    await tooltip.waitFor();
    await screenshot(page, 'manage-long-uuid');

    const saved = page.waitForResponse((response) => new URL(response.url()).pathname === '/api/v1/views/bind_devices');
    await close.click();
    await saved;
    await tag.waitFor({ state: 'detached' });
    assert.deepEqual((await api.views())[0].bound_devices, []);
  });

  it('delete asks for confirmation; cancelling keeps the view', async () => {
    await resetLibrary(api, [archives.sample]);
    const { page, requests } = await openManage();
    const sample = card(page, SAMPLE);
    const box = page.locator('.el-message-box');

    await sample.locator('.delete-button').click();
    await box.waitFor();
    assert.equal((await box.locator('.el-message-box__title').innerText()).trim(), '请确认操作');
    assert.equal((await box.locator('.el-message-box__message').innerText()).trim(), `确认删除界面${SAMPLE} (版本v3)？`);
    const confirmButton = box.getByRole('button', { name: '删除' });
    assert.match(await confirmButton.getAttribute('class'), /el-button--danger/);
    await screenshot(page, 'manage-delete-confirm');
    await box.getByRole('button', { name: '取消' }).click();
    await box.waitFor({ state: 'hidden' });
    assert.equal(requests.includes('DELETE /api/v1/views'), false);
    assert.equal(await sample.count(), 1);

    await sample.locator('.delete-button').click();
    await box.getByRole('button', { name: '删除' }).click();
    await page.locator('.drop-hint').waitFor();
    assert.deepEqual(await api.views(), []);
  });

  it('in a shell window the shell takes the archives; the page listens for the outcome', async () => {
    await resetLibrary(api);
    const { page, requests } = await openManage({ shellWindow: true });
    await page.locator('.drop-hint').waitFor();
    let chooserOpened = false;
    page.on('filechooser', () => {
      chooserOpened = true;
    });

    await page.getByRole('button', { name: '上传界面' }).click();
    await page.waitForFunction(() => window.__shellRequests.some((r) => r.op === 'emit' && r.name === 'open-file-picker'));
    assert.deepEqual((await shellRequests(page)).map((r) => [r.op, r.name, r.data]), [['emit', 'open-file-picker', undefined]]);
    assert.equal(chooserOpened, false);

    await shellEvent(page, 'add-file-error', [{ msg: 'zip: not a valid zip file' }]);
    await toast(page, UPLOAD_ERROR);

    // What the shell would have imported; the page learns of it from "refresh-view-list".
    await api.importView(archives.sample);
    const fetched = listsFetched(page);
    await shellEvent(page, 'refresh-view-list');
    await fetched;
    await card(page, SAMPLE).waitFor();
    assert.equal(requests.includes('POST /api/v1/views'), false);
  });
});
