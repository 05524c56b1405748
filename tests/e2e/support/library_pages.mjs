// Helpers for the management page and the debug panel in a browser: the view library set up over
// the API, toasts and requests recorded as they happen, and a stand-in for the desktop shell's
// bridge so that a page can be driven as if it ran in a shell window.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

// Deletes every view, then imports `archives` in order; resolves with the library's views.
export async function resetLibrary(api, archives = []) {
  for (const view of await api.views()) {
    await api.ok(`/api/v1/views?id=${view.id}`, { method: 'DELETE' });
  }
  for (const archive of archives) await api.importView(archive);
  return api.views();
}

// A file that is named like an archive but is none.
export function writeBrokenArchive(dir, name = 'broken.zip') {
  mkdirSync(dir, { recursive: true });
  const file = join(dir, name);
  writeFileSync(file, 'this is not a zip archive\n');
  return file;
}

// Every toast the page shows from now on (also across reloads), read with `toastTexts`. Toasts
// vanish after a few seconds; recording them as they appear keeps the tests free of timing.
export async function recordToasts(page) {
  await page.addInitScript(() => {
    window.__toasts = [];
    new MutationObserver((records) => {
      for (const record of records) {
        for (const node of record.addedNodes) {
          if (node.nodeType === 1 && node.classList.contains('el-message')) window.__toasts.push(node);
        }
      }
    }).observe(document, { childList: true, subtree: true });
  });
}

export const toastTexts = (page) =>
  page.evaluate(() => window.__toasts.map((node) => node.querySelector('.el-message__content')?.textContent.trim()));

// The requests the page sends to the local server's API, as "METHOD /path".
export function recordRequests(page) {
  const sent = [];
  page.on('request', (request) => {
    const url = new URL(request.url());
    if (url.pathname.startsWith('/api/')) sent.push(`${request.method()} ${url.pathname}`);
  });
  return sent;
}

// Makes the page believe it runs in a shell window: the document carries the shell's mark and
// a stand-in bridge answers the page's requests. Emitted events come back to the page as the
// shell delivers them to every window; a save dialog answers `window.__saveFilePath`; every
// request is kept in `window.__shellRequests`. Tests deliver shell events with `shellEvent`.
export async function installShellStub(page) {
  await page.addInitScript(() => {
    const mark = () => document.documentElement?.setAttribute('data-lumivar-shell', '');
    mark();
    if (!document.documentElement) {
      const observer = new MutationObserver(() => {
        if (document.documentElement) {
          mark();
          observer.disconnect();
        }
      });
      observer.observe(document, { childList: true });
    }
    window.__shellRequests = [];
    window.__saveFilePath = '';
    const send = (type, detail) => document.dispatchEvent(new CustomEvent(type, { detail: JSON.stringify(detail) }));
    document.addEventListener('lumivar-shell:request', (event) => {
      const request = JSON.parse(event.detail);
      window.__shellRequests.push(request);
      let value = null;
      if (request.op === 'dialog.saveFile') value = window.__saveFilePath;
      setTimeout(() => {
        send('lumivar-shell:reply', { id: request.id, ok: true, value });
        if (request.op === 'emit') send('lumivar-shell:event', { name: request.name, data: request.data, sender: 'page' });
      }, 0);
    });
  });
}

export const shellRequests = (page) => page.evaluate(() => window.__shellRequests);

export function shellEvent(page, name, data, sender = 'management') {
  return page.evaluate(
    (event) => document.dispatchEvent(new CustomEvent('lumivar-shell:event', { detail: JSON.stringify(event) })),
    { name, data, sender },
  );
}
