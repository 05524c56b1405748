#!/usr/bin/env node
// The JavaScript the viewer page loads, in gzip bytes: the entry module named by index.html, every
// chunk it imports statically (transitively), and the chunk of the viewer route with its own static
// imports when that route is loaded lazily. Chunks that only the other screens import (dynamic
// imports) are listed apart and left out of the total.
//
// Reads the built tree, so build first:
//   npm --prefix frontend run build
//   node bench/ui_bundle.mjs [path/to/dist] [--json]
//
// The manifest (dist/.vite/manifest.json) comes from `build.manifest` in vite.config.js; a tree
// built without it can be measured after `npx vite build --manifest`.
import { existsSync, readFileSync } from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { gzipSync } from 'node:zlib'

const HERE = path.dirname(fileURLToPath(import.meta.url))
const DEFAULT_DIST = path.resolve(HERE, '../frontend/dist')
// The source of the viewer screen, the route "/".
const VIEWER_SOURCE = 'src/views/HMIWrapper.vue'
// zlib's strongest level, the one a server that compresses ahead of time would use.
const GZIP_LEVEL = 9

const args = process.argv.slice(2)
const asJson = args.includes('--json')
const dist = path.resolve(args.find((arg) => !arg.startsWith('--')) ?? DEFAULT_DIST)

function fail(message) {
  console.error(`ui_bundle: ${message}`)
  process.exit(1)
}

function readManifest() {
  const file = path.join(dist, '.vite', 'manifest.json')
  if (!existsSync(file)) {
    fail(`${file} is missing: build with build.manifest enabled (or \`npx vite build --manifest\`)`)
  }
  return JSON.parse(readFileSync(file, 'utf8'))
}

// The JS files that index.html names itself: the module script and the module preloads.
function namedByIndex() {
  const html = readFileSync(path.join(dist, 'index.html'), 'utf8')
  const named = new Set()
  for (const match of html.matchAll(/<(?:script|link)\b[^>]*\b(?:src|href)="\.?\/?([^"]+\.js)"[^>]*>/g)) {
    named.add(match[1])
  }
  return named
}

function gzipBytes(file) {
  const bytes = readFileSync(path.join(dist, file))
  return { raw: bytes.length, gzip: gzipSync(bytes, { level: GZIP_LEVEL }).length }
}

const manifest = readManifest()
const entries = Object.entries(manifest)
const entryKey = entries.find(([, chunk]) => chunk.isEntry)?.[0]
if (!entryKey) {
  fail('the manifest has no entry chunk')
}

// Manifest keys of `key` and of everything it imports statically, depth first.
function staticClosure(key, into = new Set()) {
  if (into.has(key)) {
    return into
  }
  into.add(key)
  for (const imported of manifest[key]?.imports ?? []) {
    staticClosure(imported, into)
  }
  return into
}

const loaded = staticClosure(entryKey)
// A lazily loaded viewer route is a chunk of its own (a key of the manifest); an eager one lives
// in the entry chunk and has no key.
const viewerKey = entries.find(([key, chunk]) => key === VIEWER_SOURCE || chunk.src === VIEWER_SOURCE)?.[0]
if (viewerKey) {
  staticClosure(viewerKey, loaded)
}

const viewerFiles = [...new Set([...loaded].map((key) => manifest[key].file))].filter((file) => file.endsWith('.js'))
const otherFiles = [...new Set(entries.map(([, chunk]) => chunk.file))]
  .filter((file) => file.endsWith('.js') && !viewerFiles.includes(file))

const measure = (files) =>
  files.map((file) => ({ file, ...gzipBytes(file) })).sort((a, b) => b.gzip - a.gzip)
const viewer = measure(viewerFiles)
const others = measure(otherFiles)
const total = viewer.reduce((sum, { gzip }) => sum + gzip, 0)
const totalRaw = viewer.reduce((sum, { raw }) => sum + raw, 0)

// Every file that index.html names must be counted; a preload outside the closure would be a
// chunk that the page fetches without the manifest saying so.
const uncounted = [...namedByIndex()].filter((file) => !viewerFiles.includes(file))

if (asJson) {
  console.log(JSON.stringify({ dist, viewerRoute: viewerKey ?? 'in the entry chunk', viewer, total, totalRaw, others, uncounted }, null, 2))
} else {
  const kb = (bytes) => (bytes / 1024).toFixed(2).padStart(9)
  const width = Math.max(20, ...[...viewer, ...others].map(({ file }) => file.length))
  const line = ({ file, raw, gzip }) => `  ${file.padEnd(width)} ${kb(raw)} KiB ${kb(gzip)} KiB  (${gzip} B gzip)`
  console.log(`dist: ${dist}`)
  console.log(`viewer route: ${viewerKey ? `lazy chunk ${manifest[viewerKey].file}` : 'in the entry chunk'}`)
  console.log(`\nJavaScript loaded by the viewer page (raw, gzip level ${GZIP_LEVEL}):`)
  viewer.forEach((row) => console.log(line(row)))
  console.log(`  ${'total'.padEnd(width)} ${kb(totalRaw)} KiB ${kb(total)} KiB  (${total} B gzip)`)
  if (others.length > 0) {
    console.log('\nOther chunks (loaded only by other screens or on demand, not counted):')
    others.forEach((row) => console.log(line(row)))
  }
  if (uncounted.length > 0) {
    console.log(`\nwarning: index.html names JS outside the counted set: ${uncounted.join(', ')}`)
  }
}
