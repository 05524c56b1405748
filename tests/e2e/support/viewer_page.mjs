// Helpers for driving the viewer page in a browser: its top bar, the component kit's selects,
// dialogs and toasts, and screenshots kept as test artefacts.
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');

// Screenshots go to $LUMIVAR_E2E_ARTIFACTS, else build-artifacts/e2e in the repository.
export const ARTIFACTS_DIR = process.env.LUMIVAR_E2E_ARTIFACTS ?? path.join(REPO, 'build-artifacts', 'e2e');

export async function screenshot(page, name) {
  await mkdir(ARTIFACTS_DIR, { recursive: true });
  const file = path.join(ARTIFACTS_DIR, `${name}.png`);
  await page.screenshot({ path: file });
  return file;
}

// A viewer page with console and script errors collected.
export async function openViewer(session, { path: route = '/', viewport = { width: 1280, height: 800 } } = {}) {
  const page = await session.newPage();
  await page.setViewportSize(viewport);
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.goto(`${session.baseURL}${route}`);
  await page.locator('#app[data-v-app]').waitFor({ state: 'attached' });
  return { page, errors };
}

export const bar = (page) => page.locator('.toolbar-expanded');
export const corner = (page) => page.locator('.toolbar-collapsed');

export async function expand(page) {
  await page.locator('.expand-button').click();
  await bar(page).waitFor();
}

export async function collapse(page) {
  await page.locator('.collapse-button').click();
  await corner(page).waitFor();
}

// The open dropdown's options of a select (the kit renders them in a popper under <body>).
export const openOptions = (page) => page.locator('.el-select-dropdown__item').filter({ visible: true });

// Opens a select and picks the option whose text contains `text`.
export async function choose(page, select, text) {
  await select.click();
  const option = openOptions(page).filter({ hasText: text });
  await option.first().click();
}

// A dialog of the kit by its header text.
export const dialog = (page, title) =>
  page.locator('.el-dialog').filter({ visible: true }).filter({ has: page.locator('.el-dialog__title', { hasText: title }) });

// Waits for a toast that reads exactly `text`.
export async function toast(page, text) {
  await page.locator('.el-message').getByText(text, { exact: true }).first().waitFor();
}

export async function savedStore(page) {
  return page.evaluate(() => JSON.parse(window.localStorage.getItem('hmi-store') ?? 'null'));
}
