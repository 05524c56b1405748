// Smoke test: the local server hands an ordinary browser the interface's entry page.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { startSession } from './support/lumivar.mjs';

// The time-out only guards against a hang; it asserts nothing about speed.
describe('entry page', { timeout: 120_000 }, () => {
  let session;
  before(async () => {
    session = await startSession();
  });
  after(async () => {
    await session?.stop();
  });

  it('GET / renders the entry page titled Lumivar', async () => {
    const page = await session.newPage();
    const problems = [];
    // With no view in the library the viewer's frame gets 404 for "/view/index.html" and shows
    // its placeholder instead: that is the expected first start, not a problem.
    const viewFrame = (url) => url.startsWith(`${session.baseURL}/view/`);
    page.on('pageerror', (error) => problems.push(`script error: ${error.message}`));
    page.on('requestfailed', (request) => {
      if (!viewFrame(request.url())) {
        problems.push(`failed: ${request.url()}`);
      }
    });
    page.on('response', (response) => {
      if (response.status() >= 400 && !viewFrame(response.url())) {
        problems.push(`${response.status()}: ${response.url()}`);
      }
    });

    const response = await page.goto(`${session.baseURL}/`, { waitUntil: 'load' });
    assert.equal(response.status(), 200);
    assert.equal(response.headers()['content-type'], 'text/html; charset=utf-8');
    // The served document's own title; the interface's router retitles the page per route later.
    const html = await response.text();
    assert.match(html, /<title>Lumivar<\/title>/);

    // Vue marks the element it mounted into, so this proves the module and the kit loaded.
    await page.waitForSelector('#app[data-v-app]', { state: 'attached' });
    assert.deepEqual(problems, []);
  });
});
