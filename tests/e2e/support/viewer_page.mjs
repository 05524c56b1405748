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

// The contrast ratio (WCAG) between an element's text or icon colour and what it is drawn on: the
// element's own background composed over its ancestors' down to the first opaque one.
export function contrastOf(locator) {
  return locator.evaluate((element) => {
    const parse = (text) => {
      const m = text.match(/rgba?\(([^)]+)\)/);
      if (!m) return [0, 0, 0, 0];
      const parts = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
      return [parts[0], parts[1], parts[2], parts.length > 3 ? parts[3] : 1];
    };
    const layers = [];
    for (let node = element; node; node = node.parentElement) {
      const colour = parse(getComputedStyle(node).backgroundColor);
      if (colour[3] > 0) layers.push(colour);
      if (colour[3] >= 1) break;
    }
    let base = [255, 255, 255];
    for (const [r, g, b, a] of layers.reverse()) {
      base = [r * a + base[0] * (1 - a), g * a + base[1] * (1 - a), b * a + base[2] * (1 - a)];
    }
    const inner = element.querySelector('svg') ?? element;
    const fg = parse(getComputedStyle(inner).color);
    const luminance = ([r, g, b]) => {
      const lin = (c) => {
        const s = c / 255;
        return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
      };
      return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
    };
    const [hi, lo] = [luminance(fg), luminance(base)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  });
}

// Hovers each of the bar's buttons in turn (and the expand button when collapsed) and returns
// [class name, contrast ratio under the pointer] for each.
export async function hoveredContrasts(page, selector) {
  // The hovered colours at once, without the kit's colour transitions.
  await page.addStyleTag({ content: '.el-button { transition: none !important; }' });
  const results = [];
  const buttons = page.locator(selector);
  for (let i = 0; i < (await buttons.count()); i += 1) {
    const button = buttons.nth(i);
    await button.hover();
    const name = await button.evaluate((el) => [...el.classList].find((c) => c.endsWith('-button') && !['el-button', 'bar-button', 'icon-button'].includes(c)));
    results.push([name, await contrastOf(button)]);
  }
  await page.mouse.move(640, 500);
  return results;
}
