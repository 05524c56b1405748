#!/usr/bin/env node
// First paint of the viewer page: frontend/dist served by a small static server on 127.0.0.1 (a
// free port), loaded by headless chromium (Debian's /usr/bin/chromium, driven by playwright-core
// the way tests/e2e does) in a fresh browser context per run, so nothing is cached between runs.
// Prints first-paint, first-contentful-paint and the moment the viewer's markup is in the page,
// each run and the median.
//
//   npm --prefix frontend run build
//   npm --prefix tests/e2e ci            # playwright-core
//   node bench/ui_paint.mjs [--runs N] [--dist path/to/dist] [--json]
//
// Everything stays on loopback: the server binds 127.0.0.1 only, and the page's own requests go
// to 127.0.0.1 (this server, and the API at 127.0.0.1:8149, which is down here and fails at once).
// Running under scripts/isolated makes that certain.
import { createReadStream, existsSync, statSync } from 'node:fs'
import http from 'node:http'
import os from 'node:os'
import { createRequire } from 'node:module'
import path from 'node:path'
import { fileURLToPath, pathToFileURL } from 'node:url'
import { CHROMIUM, CHROMIUM_ARGS as TEST_CHROMIUM_ARGS } from '../tests/e2e/support/chromium.mjs'

const HERE = path.dirname(fileURLToPath(import.meta.url))
const E2E_DIR = path.resolve(HERE, '../tests/e2e')
const HOST = '127.0.0.1'
// The browser tests' flags, plus a resolver that answers no host but 127.0.0.1.
const CHROMIUM_ARGS = [...TEST_CHROMIUM_ARGS, '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1']
const PAGE_TIMEOUT_MS = 30_000

const MIME = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.ico': 'image/x-icon',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
}

function option(name, fallback) {
  const at = process.argv.indexOf(name)
  return at > 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback
}

const runs = Number(option('--runs', '5'))
const dist = path.resolve(option('--dist', path.resolve(HERE, '../frontend/dist')))
const asJson = process.argv.includes('--json')

if (!Number.isInteger(runs) || runs < 1) {
  console.error('ui_paint: --runs needs a whole number of at least 1')
  process.exit(2)
}
if (!existsSync(path.join(dist, 'index.html'))) {
  console.error(`ui_paint: ${dist}/index.html is missing: build the interface first`)
  process.exit(1)
}

// playwright-core lives with the browser tests.
async function loadPlaywright() {
  const require = createRequire(path.join(E2E_DIR, 'package.json'))
  let entry
  try {
    entry = require.resolve('playwright-core')
  } catch {
    console.error(`ui_paint: playwright-core is not installed: run \`npm --prefix ${E2E_DIR} ci\``)
    process.exit(1)
  }
  const module = await import(pathToFileURL(entry).href)
  return module.chromium ? module : module.default
}

// The files of `root`, GET and HEAD only, "/" meaning index.html; nothing outside `root`.
function startStaticServer(root) {
  const server = http.createServer((request, response) => {
    const { pathname } = new URL(request.url, 'http://localhost')
    const relative = decodeURIComponent(pathname).replace(/^\/+/, '') || 'index.html'
    const file = path.resolve(root, relative)
    const inside = file === root || file.startsWith(root + path.sep)
    if (!['GET', 'HEAD'].includes(request.method) || !inside || !existsSync(file) || !statSync(file).isFile()) {
      response.writeHead(404, { 'content-type': 'text/plain' }).end('not found\n')
      return
    }
    response.writeHead(200, {
      'content-type': MIME[path.extname(file)] ?? 'application/octet-stream',
      'content-length': statSync(file).size,
      'cache-control': 'no-store',
    })
    if (request.method === 'HEAD') {
      response.end()
    } else {
      createReadStream(file).pipe(response)
    }
  })
  return new Promise((resolve, reject) => {
    server.once('error', reject)
    server.listen(0, HOST, () => resolve(server))
  })
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b)
  const middle = Math.floor(sorted.length / 2)
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2
}

async function measureOnce(browser, url) {
  const context = await browser.newContext()
  try {
    const page = await context.newPage()
    page.setDefaultTimeout(PAGE_TIMEOUT_MS)
    const errors = []
    page.on('pageerror', (error) => errors.push(error.message))
    // Marks the moment the viewer's markup is first in the document (the app has mounted).
    await page.addInitScript(() => {
      new MutationObserver((records, observer) => {
        if (document.querySelector('#app .hmi-wrapper')) {
          performance.mark('viewer-mounted')
          observer.disconnect()
        }
      }).observe(document, { childList: true, subtree: true })
    })
    await page.goto(url, { waitUntil: 'load' })
    await page.waitForFunction(
      () =>
        performance.getEntriesByName('first-contentful-paint').length > 0 &&
        performance.getEntriesByName('viewer-mounted').length > 0,
    )
    const times = await page.evaluate(() => {
      const at = (name) => performance.getEntriesByName(name)[0]?.startTime ?? null
      const navigation = performance.getEntriesByType('navigation')[0]
      return {
        firstPaint: at('first-paint'),
        firstContentfulPaint: at('first-contentful-paint'),
        viewerMounted: at('viewer-mounted'),
        domContentLoaded: navigation?.domContentLoadedEventEnd ?? null,
        load: navigation?.loadEventEnd ?? null,
      }
    })
    if (errors.length > 0) {
      times.scriptErrors = errors
    }
    return times
  } finally {
    await context.close()
  }
}

// Paint times scale with what else the machine runs; the load averages put them in context.
const loadBefore = os.loadavg()
const { chromium } = await loadPlaywright()
const server = await startStaticServer(dist)
const url = `http://${HOST}:${server.address().port}/`
let browser
const samples = []
try {
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS })
  // One unmeasured load first, so that the runs compare like with like (process start-up, the
  // browser's own caches of its binaries) and not the first against the rest.
  await measureOnce(browser, url)
  for (let run = 0; run < runs; run += 1) {
    samples.push(await measureOnce(browser, url))
  }
} finally {
  await browser?.close()
  await new Promise((resolve) => server.close(resolve))
}

const loadAfter = os.loadavg()

const keys = ['firstPaint', 'firstContentfulPaint', 'viewerMounted', 'domContentLoaded', 'load']
const medians = Object.fromEntries(
  keys.map((key) => [key, median(samples.map((sample) => sample[key]).filter((value) => value != null))]),
)

if (asJson) {
  console.log(JSON.stringify({ dist, runs, loadBefore, loadAfter, cpus: os.cpus().length, samples, medians }, null, 2))
} else {
  const ms = (value) => (value == null || Number.isNaN(value) ? '—' : `${value.toFixed(1)} ms`).padStart(10)
  console.log(`dist: ${dist}`)
  const load = (values) => values.map((value) => value.toFixed(2)).join(' ')
  console.log(`served at ${url} to ${CHROMIUM} (headless), ${runs} runs after one warm-up load`)
  console.log(`load average (1/5/15 min) on ${os.cpus().length} cores: ${load(loadBefore)} before, ${load(loadAfter)} after\n`)
  console.log(`  ${'run'.padEnd(6)}${keys.map((key) => key.padStart(22)).join('')}`)
  samples.forEach((sample, index) => {
    console.log(`  ${String(index + 1).padEnd(6)}${keys.map((key) => ms(sample[key]).padStart(22)).join('')}`)
  })
  console.log(`  ${'median'.padEnd(6)}${keys.map((key) => ms(medians[key]).padStart(22)).join('')}`)
  const errors = samples.flatMap((sample) => sample.scriptErrors ?? [])
  if (errors.length > 0) {
    console.log(`\nscript errors: ${[...new Set(errors)].join(' | ')}`)
  }
}
