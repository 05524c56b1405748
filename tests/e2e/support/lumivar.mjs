// Fixtures of the browser tests: Lumivar in backend mode in a temporary working directory, and a
// headless chromium driven by playwright-core. Everything started here is stopped by its PID.
import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { chromium } from 'playwright-core';
import { CHROMIUM, CHROMIUM_ARGS } from './chromium.mjs';

export const HOST = '127.0.0.1';
export const PORT = 8149;
export const BASE_URL = `http://${HOST}:${PORT}`;

const START_TIMEOUT_MS = 30_000;
const STOP_TIMEOUT_MS = 5_000;
const OUTPUT_LIMIT = 256 * 1024;

// Children still running when the test process ends (a crash, an unhandled error) are killed
// here, so no Lumivar outlives its tests and holds the port for the next file.
const running = new Set();
process.on('exit', () => {
  for (const child of running) {
    signal(child.pid, 'SIGKILL');
  }
});

function accepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: HOST, port });
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

function signal(pid, name) {
  try {
    process.kill(pid, name);
  } catch {
    // Already gone.
  }
}

// Ends a child by its PID: SIGTERM, then SIGKILL if it has not exited after a grace period.
async function stopChild(child) {
  if (child.exitCode === null && child.signalCode === null) {
    const exited = new Promise((resolve) => child.once('exit', resolve));
    signal(child.pid, 'SIGTERM');
    const stopped = await Promise.race([exited.then(() => true), sleep(STOP_TIMEOUT_MS, false)]);
    if (!stopped) {
      signal(child.pid, 'SIGKILL');
      await exited;
    }
  }
  running.delete(child);
}

// Starts the binary named by LUMIVAR_BINARY with `-b` (plus `args`) in a fresh temporary working
// directory and resolves once the HTTP port accepts connections.
export async function startLumivar({ binary = process.env.LUMIVAR_BINARY, args = [] } = {}) {
  if (!binary) {
    throw new Error('LUMIVAR_BINARY is not set: it must name the lumivar executable');
  }
  if (await accepts(PORT)) {
    throw new Error(`port ${PORT} is taken before Lumivar started: run the tests under scripts/isolated`);
  }
  const workDir = await mkdtemp(path.join(os.tmpdir(), 'lumivar-e2e-'));
  const child = spawn(path.resolve(binary), ['-b', ...args], {
    cwd: workDir,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  running.add(child);
  let output = '';
  const collect = (chunk) => {
    output = (output + chunk.toString('utf8')).slice(-OUTPUT_LIMIT);
  };
  child.stdout.on('data', collect);
  child.stderr.on('data', collect);
  const spawned = new Promise((resolve, reject) => {
    child.once('spawn', resolve);
    child.once('error', reject);
  });

  const lumivar = {
    workDir,
    pid: child.pid,
    baseURL: BASE_URL,
    // What the process wrote on standard output and standard error (the latest 256 KiB).
    output: () => output,
    async stop() {
      await stopChild(child);
      await rm(workDir, { recursive: true, force: true });
    },
  };

  try {
    await spawned;
    const deadline = Date.now() + START_TIMEOUT_MS;
    while (!(await accepts(PORT))) {
      if (child.exitCode !== null || child.signalCode !== null) {
        throw new Error(`Lumivar exited (${child.exitCode ?? child.signalCode}) before listening`);
      }
      if (Date.now() > deadline) {
        throw new Error(`Lumivar did not accept connections on port ${PORT} within ${START_TIMEOUT_MS} ms`);
      }
      await sleep(50);
    }
  } catch (error) {
    await lumivar.stop();
    error.message += `\n--- Lumivar output ---\n${output}`;
    throw error;
  }
  return lumivar;
}

// Headless chromium, launched as a browser server so that its process (and PID) is ours to stop.
// playwright-core gives every launch a fresh --user-data-dir of its own (it refuses one in `args`)
// and removes it on close, so no local storage carries over.
export async function launchBrowser() {
  const server = await chromium.launchServer({
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
  });
  const child = server.process();
  running.add(child);
  const stop = async () => {
    try {
      await server.close();
    } finally {
      // close() normally ends the process; make sure of it by its PID.
      await stopChild(child);
    }
  };
  try {
    const browser = await chromium.connect(server.wsEndpoint());
    return {
      browser,
      pid: child.pid,
      async close() {
        try {
          await browser.close();
        } finally {
          await stop();
        }
      },
    };
  } catch (error) {
    await stop();
    throw error;
  }
}

// Lumivar plus a browser; `stop()` ends both, and a failure half-way stops what had started.
export async function startSession(options = {}) {
  const lumivar = await startLumivar(options);
  let browser;
  try {
    browser = await launchBrowser();
  } catch (error) {
    await lumivar.stop();
    throw error;
  }
  return {
    lumivar,
    browser: browser.browser,
    baseURL: lumivar.baseURL,
    // A page in a context of its own: separate storage, nothing shared with other pages.
    async newPage() {
      const context = await browser.browser.newContext();
      return context.newPage();
    },
    async stop() {
      try {
        await browser.close();
      } finally {
        await lumivar.stop();
      }
    },
  };
}
