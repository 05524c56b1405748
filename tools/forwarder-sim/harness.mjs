// Starts the peers that lie outside Lumivar for tests and scripts: a private mosquitto broker
// and the forwarder simulator, with readers for what the simulator records. Every process
// started here is stopped by its PID when its owner stops it or the Node process exits.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync, createWriteStream, readFileSync, existsSync } from 'node:fs';
import { connect } from 'node:net';
import { networkInterfaces, tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

export const MOSQUITTO = '/usr/sbin/mosquitto';

// Liveness limits: they bound how long a broken setup hangs, they never measure speed.
export const START_TIMEOUT_MS = 30_000;
export const WAIT_TIMEOUT_MS = 30_000;
// How long the output of an ended child may still be arriving through its pipes.
const STREAM_GRACE_MS = 2_000;

const running = new Set();
process.on('exit', () => {
  for (const child of running) {
    try {
      process.kill(child.pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
});

// Refuses to go on outside a private network namespace: Lumivar announces itself on every
// interface, and nothing a test starts may reach a real network.
export function assertIsolated() {
  const others = Object.keys(networkInterfaces()).filter((name) => name !== 'lo');
  if (others.length > 0) {
    throw new Error(
      `not in a private network namespace (interfaces ${others.join(', ')}); ` +
        'run this through scripts/isolated',
    );
  }
}

export function makeTempDir(prefix) {
  return mkdtempSync(join(tmpdir(), `${prefix}-`));
}

// Settles like `promise`, or fails after `timeoutMs` naming `what`.
export async function withTimeout(promise, what, timeoutMs = WAIT_TIMEOUT_MS) {
  const abort = new AbortController();
  const expiry = sleep(timeoutMs, undefined, { signal: abort.signal }).then(() => {
    throw new Error(`gave up waiting for ${what}`);
  }, () => {});
  try {
    return await Promise.race([promise, expiry]);
  } finally {
    abort.abort();
  }
}

// Polls `probe` until it returns a value other than undefined, null or false, and returns it.
export async function waitFor(probe, { what = 'condition', timeoutMs = WAIT_TIMEOUT_MS, intervalMs = 100 } = {}) {
  const deadline = Date.now() + timeoutMs;
  let lastError;
  for (;;) {
    try {
      const value = await probe();
      if (value !== undefined && value !== null && value !== false) return value;
      lastError = undefined;
    } catch (error) {
      lastError = error;
    }
    if (Date.now() >= deadline) {
      const why = lastError ? ` (last error: ${lastError.message})` : '';
      throw new Error(`gave up waiting for ${what}${why}`);
    }
    await sleep(intervalMs);
  }
}

export function canConnect(host, port) {
  return new Promise((resolvePromise) => {
    const socket = connect({ host, port });
    socket.once('connect', () => {
      socket.destroy();
      resolvePromise(true);
    });
    socket.once('error', () => resolvePromise(false));
  });
}

// A child process with its output in a file; stop() sends SIGTERM, then SIGKILL.
export class ChildProcess {
  constructor(name, command, args, { cwd, env, logFile } = {}) {
    this.name = name;
    this.logFile = logFile ?? join(makeTempDir(`lumivar-${name}`), 'output.log');
    const log = createWriteStream(this.logFile);
    this.child = spawn(command, args, {
      cwd,
      env: { ...process.env, ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    // Both streams feed one file, which is ended only once the child's streams have closed.
    this.child.stdout.pipe(log, { end: false });
    this.child.stderr.pipe(log, { end: false });
    this.exitStatus = null;
    this.child.once('exit', (code, signal) => {
      this.exitStatus = signal ? `signal ${signal}` : `exit status ${code}`;
      running.delete(this.child);
    });
    // Settles when the child has ended and everything it wrote is in the log file, so that
    // output() read after it holds the whole output. A grandchild may hold the streams open
    // after the child's end: then the file is ended after a grace period.
    this.exited = new Promise((resolvePromise) => {
      let settled = false;
      const settle = (status) => {
        if (settled) return;
        settled = true;
        log.end(() => resolvePromise(status));
      };
      this.child.once('close', (code, signal) => {
        settle(signal ? `signal ${signal}` : `exit status ${code}`);
      });
      this.child.once('exit', () => {
        setTimeout(() => settle(this.exitStatus), STREAM_GRACE_MS).unref();
      });
      this.child.once('error', (error) => {
        this.exitStatus = `not started: ${error.message}`;
        running.delete(this.child);
        resolvePromise(this.exitStatus);
      });
    });
    running.add(this.child);
  }

  get pid() {
    return this.child.pid;
  }

  get alive() {
    return this.exitStatus === null;
  }

  output() {
    try {
      return readFileSync(this.logFile, 'utf8');
    } catch {
      return '';
    }
  }

  describe() {
    return `${this.name} (${this.exitStatus ?? 'running'}):\n${this.output()}`;
  }

  async waitForPort(host, port, timeoutMs = START_TIMEOUT_MS) {
    await waitFor(
      async () => {
        if (!this.alive) throw new Error(`${this.describe()}`);
        return canConnect(host, port);
      },
      { what: `${this.name} on ${host}:${port}`, timeoutMs },
    ).catch((error) => {
      throw new Error(`${error.message}\n${this.describe()}`);
    });
  }

  async stop() {
    if (!this.alive) return this.exitStatus;
    this.child.kill('SIGTERM');
    const ended = await Promise.race([this.exited, sleep(5000).then(() => null)]);
    if (ended === null) {
      this.child.kill('SIGKILL');
      await this.exited;
    }
    return this.exitStatus;
  }
}

// A mosquitto broker on 127.0.0.1:`port`, anonymous, without persistence.
export async function startBroker({ port = 1884, dir = makeTempDir('lumivar-mosquitto') } = {}) {
  let config = `listener ${port} 127.0.0.1\nallow_anonymous true\npersistence false\n` +
    'log_dest stderr\nlog_type error\nlog_type warning\nlog_type notice\n';
  // Started as root (also the mapped root of a user namespace) mosquitto would switch to its
  // own user, which such a namespace cannot do.
  if (process.getuid?.() === 0) config += 'user root\n';
  const configFile = join(dir, 'mosquitto.conf');
  writeFileSync(configFile, config);
  const broker = new ChildProcess('mosquitto', MOSQUITTO, ['-c', configFile], {
    cwd: dir,
    logFile: join(dir, 'broker.log'),
  });
  await broker.waitForPort('127.0.0.1', port);
  broker.port = port;
  broker.address = `127.0.0.1:${port}`;
  return broker;
}

// The simulator's binary: $FORWARDER_SIM_BINARY, else beside the Lumivar binary's build tree.
export function forwarderSimBinary() {
  const candidates = [];
  if (process.env.FORWARDER_SIM_BINARY) candidates.push(process.env.FORWARDER_SIM_BINARY);
  if (process.env.LUMIVAR_BINARY) {
    candidates.push(resolve(dirname(process.env.LUMIVAR_BINARY), '..', 'tools', 'forwarder-sim', 'forwarder-sim'));
  }
  const found = candidates.find((path) => existsSync(path));
  if (!found) {
    throw new Error(
      `forwarder-sim binary not found (tried ${candidates.join(', ') || 'nothing'}); ` +
        'set FORWARDER_SIM_BINARY',
    );
  }
  return found;
}

// Reads what the simulator recorded, over its HTTP service.
export class ForwarderSimClient {
  constructor(base) {
    this.base = base;
  }

  async get(path, init) {
    const response = await fetch(`${this.base}${path}`, init);
    if (!response.ok) throw new Error(`GET ${path}: status ${response.status}`);
    return response.json();
  }

  async post(path, fields) {
    const response = await fetch(`${this.base}${path}`, { method: 'POST', body: new URLSearchParams(fields) });
    if (!response.ok) throw new Error(`POST ${path}: status ${response.status}`);
    return response.json();
  }

  status() {
    return this.get('/debug/status');
  }

  // Stops a device's data messages while everything else goes on; resumeDevice starts them again.
  pauseDevice(uuid) {
    return this.post('/debug/pause', { device: uuid });
  }

  resumeDevice(uuid) {
    return this.post('/debug/resume', { device: uuid });
  }

  mqttList() {
    return this.get('/mqtt_list');
  }

  devices() {
    return this.get('/debug/devices');
  }

  lastAlarmDefs() {
    return this.get('/debug/last_alarm_defs');
  }

  commands({ after = 0, device = '' } = {}) {
    const query = new URLSearchParams({ after: String(after) });
    if (device) query.set('device', device);
    return this.get(`/debug/commands?${query}`);
  }

  // The first command of `device` after `after` that `match` accepts, waiting for it.
  waitForCommand(device, match, { after = 0, what = `a command for ${device}` } = {}) {
    return waitFor(async () => (await this.commands({ after, device })).find(match), { what });
  }

  async lastCommandSeq() {
    const list = await this.commands();
    return list.length === 0 ? 0 : list.at(-1).seq;
  }
}

// The simulator on 127.0.0.1, announcing on loopback. `args` come after the port options.
export async function startForwarderSim({
  binary = forwarderSimBinary(),
  httpPort = 8194,
  brokerAddress = '127.0.0.1:1884',
  args = [],
  waitForBroker = true,
} = {}) {
  const sim = new ChildProcess('forwarder-sim', binary, [
    '--http-port', String(httpPort),
    '--broker', brokerAddress,
    '--announce-interface', '127.0.0.1',
    ...args,
  ]);
  await sim.waitForPort('127.0.0.1', httpPort);
  sim.client = new ForwarderSimClient(`http://127.0.0.1:${httpPort}`);
  if (waitForBroker) {
    await waitFor(async () => (await sim.client.status()).mqtt_connected, {
      what: 'the simulator to reach the broker',
    }).catch((error) => {
      throw new Error(`${error.message}\n${sim.describe()}`);
    });
  }
  return sim;
}

// Removes a directory made by makeTempDir. A browser's helper processes may still be writing
// into its profile for a moment after the browser itself exited, so removal is retried; a
// directory that still cannot go is left for the system's temp cleaning.
export function removeDir(dir) {
  try {
    rmSync(dir, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
  } catch (error) {
    process.stderr.write(`left ${dir} behind: ${error.message}\n`);
  }
}
