// Shared pieces of the end-to-end tests: the real program on a free loopback
// port with its own data directory, Debian's Chromium through playwright-core,
// a page that records console errors and content-security-policy violations,
// and the private D-Bus bus with the fake BlueZ.
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { deflateSync } from 'node:zlib';
import { chromium } from 'playwright-core';
import { LATE_MS, judgeFailure } from './stall_rule.mjs';

const here = new URL('.', import.meta.url).pathname;
export const SOURCE_DIR = resolve(here, '../..');
export const TORVI = process.env.TORVI_BINARY ?? join(SOURCE_DIR, 'build/torvi');
/** The same program with the test build settings: it reaches the fake outside services. */
export const TORVI_TEST_BUILD = process.env.TORVI_TEST_BUILD_BINARY ?? join(SOURCE_DIR, 'build/torvi_test_build');
/** Screenshots and other results go under the build folder. */
export const OUT_DIR = process.env.TORVI_E2E_OUT ?? join(SOURCE_DIR, 'build/web/e2e');
/**
 * How long a test waits for what the page or the program must do, unless it
 * says otherwise. Far above the slowest wait seen on two busy cores: it only
 * ends a wait that would never end, with a message that names it.
 */
export const WAIT_MS = 120_000;
/**
 * The page gives up on a request after a deadline meant for a rider's machine
 * (3.5 s for a poll, 30 s for a GPX import). A test machine shared with other
 * work can be many times slower, and a test must not fail for that, so the
 * pages under test wait this many times longer. No test here waits for a
 * deadline to pass.
 */
const DEADLINE_STRETCH = 10;

export function tempDir(prefix = 'torvi-e2e-') {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  return { path: dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

export function freePort() {
  return new Promise((done, fail) => {
    const server = createServer();
    server.unref();
    server.on('error', fail);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => done(port));
    });
  });
}

/**
 * A launcher under which the program is refused the files a test makes
 * unreadable (mode 000), even when the test runs as root: it starts without
 * the power to override file permissions.
 */
export const WITHOUT_PERMISSION_OVERRIDE =
  process.getuid?.() === 0
    ? [
        'setpriv',
        '--bounding-set',
        '-dac_override,-dac_read_search',
        '--inh-caps',
        '-dac_override,-dac_read_search',
        '--',
      ]
    : [];

/**
 * The real program as a server; `stop` ends it, `start` brings it back on the
 * same port. `launcher` (a program and its arguments) runs it in its place.
 */
export async function startTorvi({ dataDir, args = [], env = {}, port, binary = TORVI, launcher = [] } = {}) {
  const chosenPort = port ?? (await freePort());
  const server = {
    port: chosenPort,
    origin: `http://127.0.0.1:${chosenPort}`,
    process: null,
    log: '',
    async start() {
      const command = [...launcher, binary, '--serve', '--port', String(chosenPort), '--data-dir', dataDir, ...args];
      const child = spawn(command[0], command.slice(1), {
        env: { ...process.env, TORVI_DISABLE_TELEMETRY: '1', TORVI_DISABLE_UPDATES: '1', ...env },
        stdio: ['ignore', 'pipe', 'pipe'],
      });
      server.process = child;
      // The program prints its "Local:" line once it listens (a restart adds to the log).
      const startOfRun = server.log.length;
      await new Promise((done, fail) => {
        const gaveUp = setTimeout(() => fail(new Error(`torvi did not start: ${server.log}`)), WAIT_MS);
        const take = (d) => {
          server.log += d;
          if (server.log.includes('Local:', startOfRun)) {
            clearTimeout(gaveUp);
            done();
          }
        };
        child.stdout.on('data', take);
        child.stderr.on('data', take);
        child.once('exit', () => {
          clearTimeout(gaveUp);
          fail(new Error(`torvi exited: ${server.log}`));
        });
      });
    },
    async stop() {
      const child = server.process;
      if (!child || child.exitCode !== null) return;
      const ended = new Promise((done) => child.once('exit', done));
      child.kill('SIGTERM');
      await Promise.race([ended, sleep(5000)]);
      if (child.exitCode === null) child.kill('SIGKILL');
    },
  };
  await server.start();
  return server;
}

export async function postJson(origin, path, body) {
  const reply = await fetch(origin + path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  const text = await reply.text();
  return { status: reply.status, body: text ? JSON.parse(text) : null };
}

export async function getJson(origin, path) {
  const reply = await fetch(origin + path);
  return reply.json();
}

/**
 * Playwright gives every launch a fresh temporary profile of its own. Only
 * 127.0.0.1 and the addresses in `alsoReach` are looked up.
 */
export function launchBrowser({ alsoReach = [] } = {}) {
  return chromium.launch({ executablePath: chromiumPath(), args: chromiumArgs(alsoReach) });
}

/** Debian's Chromium, or the one named by TORVI_CHROMIUM. */
export function chromiumPath() {
  const executablePath = process.env.TORVI_CHROMIUM ?? '/usr/bin/chromium';
  if (!existsSync(executablePath))
    throw new Error(`${executablePath} is missing: run make deps (scripts/install-deps.sh)`);
  return executablePath;
}

/** The switches every test browser runs with; only 127.0.0.1 and `alsoReach` are looked up. */
export function chromiumArgs(alsoReach = []) {
  return [
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    `--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1${alsoReach.map((a) => ` , EXCLUDE ${a}`).join('')}`,
  ];
}

/** One solid 256×256 PNG map tile, so tile requests can be answered without a network. */
export function tilePng() {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (bytes) => {
    let c = 0xffffffff;
    for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([length, body, sum]);
  };
  const size = 256;
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header.set([8, 2, 0, 0, 0], 8); // 8-bit RGB
  const row = Buffer.alloc(1 + size * 3);
  for (let x = 0; x < size; x++) {
    // A faint grid line along two edges, so tile seams show in screenshots.
    const edge = x === 0;
    row.set(edge ? [200, 205, 196] : [226, 230, 220], 1 + x * 3);
  }
  const edgeRow = Buffer.alloc(1 + size * 3, 200);
  edgeRow[0] = 0;
  const pixels = Buffer.concat([edgeRow, ...Array.from({ length: size - 1 }, () => row)]);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(pixels)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

/** The map-tile requests of the route map (OpenStreetMap's raster tiles). */
export const TILE_URL_PATTERN = 'https://tile.openstreetmap.org/**';
const TILE = tilePng();

/** Answers the map's tile requests from here: tests never reach the network. */
export async function answerTiles(context, referers = []) {
  await context.route(TILE_URL_PATTERN, (route) => {
    referers.push(route.request().headers()['referer'] ?? null);
    return route.fulfill({ status: 200, contentType: 'image/png', body: TILE });
  });
  return referers;
}

/**
 * A page of the interface that collects console errors, uncaught exceptions and
 * CSP violations into `problems`; tests assert it stays empty. Map tiles are
 * answered here unless `tiles` is false, and `tileReferers` lists the referrer
 * each tile request carried. `deadlines: 'real'` keeps the page's own
 * deadlines, for a test of what happens when they pass; `touch` makes a
 * touch screen (a coarse pointer); `prepare(context, page)` runs before the
 * page loads (to route its requests).
 */
export async function openInterface(
  browser,
  origin,
  {
    viewport = { width: 1280, height: 800 },
    path = '/',
    tiles = true,
    deadlines = 'stretched',
    touch = false,
    prepare = async () => {},
  } = {},
) {
  const context = await browser.newContext({ viewport, locale: 'zh-CN', hasTouch: touch, isMobile: false });
  context.setDefaultTimeout(WAIT_MS);
  await context.addInitScript(
    (stretch) => {
      const timeout = AbortSignal.timeout.bind(AbortSignal);
      AbortSignal.timeout = (ms) => timeout(ms * stretch);
    },
    deadlines === 'real' ? 1 : DEADLINE_STRETCH,
  );
  const tileReferers = tiles ? await answerTiles(context) : [];
  const page = await context.newPage();
  const problems = [];
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console: ${message.text()}`);
  });
  page.on('pageerror', (error) => problems.push(`exception: ${error.message}`));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (event) => {
      console.error(`CSP violation: ${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  await prepare(context, page);
  await page.goto(origin + path);
  return { page, context, problems, tileReferers };
}

/** Returns once the page has received `count` more answers to `path` (a poll's). */
export async function answersTo(page, path, count) {
  for (let i = 0; i < count; i++) await page.waitForResponse((reply) => new URL(reply.url()).pathname === path);
}

/** Console errors that an offline test causes on purpose (the failed polls). */
export const isFailedPoll = (problem) => /Failed to load resource|ERR_CONNECTION_REFUSED/.test(problem);

// Ends what a test file started: the browser, the program, its fakes, then
// the folder. Any of them is missing when the start failed part way.
export async function stopAll({ browser, server, fakes = [], dir }) {
  await browser?.close();
  await server?.stop();
  for (const fake of fakes) fake?.stop();
  dir?.remove();
}

export async function waitFor(check, { timeoutMs = WAIT_MS, stepMs = 100, what = 'condition' } = {}) {
  markStep(what);
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    last = await check();
    if (last) return last;
    await sleep(stepMs);
  }
  throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
}

// The machine's stalls as this test process sees them: each span in which
// it did not run (its 250 ms beat came a second or more late), and at each
// beat the kernel's cumulated CPU stall time ("some" tasks waiting for a CPU),
// when the kernel keeps it. The beat never keeps the process alive.
const BEAT_MS = 250;
const testLate = [];
const pressureSamples = [];
const hasPressure = existsSync('/proc/pressure/cpu');

function cpuStallUs() {
  try {
    const total = readFileSync('/proc/pressure/cpu', 'latin1').match(/^some .*total=(\d+)/m)?.[1];
    return total === undefined ? null : Number(total);
  } catch {
    return null;
  }
}

let lastBeat = Date.now();
setInterval(() => {
  const now = Date.now();
  if (now - lastBeat - BEAT_MS >= LATE_MS) testLate.push({ from: lastBeat + BEAT_MS, to: now });
  lastBeat = now;
  const stallUs = hasPressure ? cpuStallUs() : null;
  if (stallUs !== null) pressureSamples.push({ at: now, stallUs });
}, BEAT_MS).unref();

// The step a scenario is in, named by what it waits for: the stall rule asks
// whether the machine stalled during the step that failed. The same wait
// asked again (a watch that polls) goes on with the step it began.
let currentStep = { what: 'the start of the run', from: Date.now() };

export function markStep(what) {
  if (what !== currentStep.what) currentStep = { what, from: Date.now() };
}

/** The program's own stalls, from its log lines that say it did not run, each with its length. */
function programStalls(log) {
  return log
    .split('\n')
    .filter((line) => line.includes('did not run'))
    .flatMap((line) => {
      const at = Date.parse(line.match(/^(\S+Z) /)?.[1] ?? '');
      const ms = Number(line.match(/stalled_ms=(\d+)/)?.[1]);
      const what = line.match(/(The program|Workout)[^=]*?(?= \w+=|$)/)?.[0] ?? line;
      return Number.isFinite(at) && Number.isFinite(ms) ? [{ from: at - ms, to: at, what }] : [];
    });
}

/**
 * Watches a scenario's run for the machine's stalls: starts the beat outside
 * the program (outside_beat.mjs) and marks where this process's own
 * evidence stands. `verdict(rig, failedAt)` judges a failure by the stall
 * rule (stall_rule.mjs) in the step the run was in; `stop` ends the beat.
 */
export function watchStalls() {
  currentStep = { what: 'the start of the run', from: Date.now() };
  const testFrom = testLate.length;
  const pressureFrom = Math.max(0, pressureSamples.length - 1);
  const outsideLate = [];
  let outsideRan = false;
  const beat = spawn(process.execPath, [join(here, 'outside_beat.mjs')], { stdio: ['pipe', 'pipe', 'inherit'] });
  beat.once('spawn', () => (outsideRan = true));
  beat.once('error', () => (outsideRan = false));
  let pending = '';
  beat.stdout.on('data', (data) => {
    const lines = (pending + data).split('\n');
    pending = lines.pop();
    for (const line of lines) {
      const [from, to] = line.split(' ').map(Number);
      outsideLate.push({ from, to });
    }
  });
  return {
    verdict({ server, bus }, failedAt) {
      return judgeFailure(currentStep, failedAt, {
        testLate: testLate.slice(testFrom),
        outsideLate: outsideRan ? outsideLate : null,
        pressure: hasPressure ? pressureSamples.slice(pressureFrom) : null,
        program: programStalls(server?.log ?? ''),
        fakeSilent: bus?.stalls() ?? [],
      });
    },
    stop() {
      beat.stdin.end();
    },
  };
}

export function screenshotPath(name) {
  mkdirSync(OUT_DIR, { recursive: true });
  return join(OUT_DIR, `${name}.png`);
}

/** A private system bus with the fake BlueZ on it; `stop` ends both. */
/**
 * The fake release service and file host (tools/fake_release) with a fresh test
 * CA in `dir`; `environment` sends the test build's requests to it.
 */
export async function startFakeRelease(dir) {
  const fake = spawn('/usr/bin/python3', [join(SOURCE_DIR, 'tools/fake_release/fake_release.py'), '--dir', dir], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const [port, controlPort] = await new Promise((done, fail) => {
    let line = '';
    fake.stdout.on('data', (d) => {
      line += d;
      const ready = line.match(/ready (\d+) (\d+)/);
      if (ready) done([Number(ready[1]), Number(ready[2])]);
    });
    fake.once('exit', () => fail(new Error('the fake release service did not start')));
  });
  const hosts = ['service.torvi.app', 'downloads.torvi.app'];
  return {
    environment: {
      TORVI_TEST_CA_FILE: join(dir, 'ca.pem'),
      TORVI_TEST_CONNECT_TO: hosts.map((host) => `${host}:443:127.0.0.1:${port}`).join(','),
    },
    /** Replaces the script of "check", "file" or "telemetry". */
    async script(part, plan) {
      await fetch(`http://127.0.0.1:${controlPort}/${part}`, { method: 'POST', body: JSON.stringify(plan) });
    },
    stop() {
      fake.stdin.end();
      fake.kill('SIGTERM');
    },
  };
}

/**
 * The fake Strava (tools/fake_strava: Strava's pages and API, its avatar host
 * and the authorization broker on one TLS port) with a fresh test CA in `dir`;
 * `environment` sends the test build's requests to it.
 */
export async function startFakeStrava(dir) {
  const hosts = ['www.strava.com', 'dgalywyr863hv.cloudfront.net', 'broker.torvi.app'];
  const fake = spawn(
    '/usr/bin/python3',
    [join(SOURCE_DIR, 'tools/fake_strava/fake_strava.py'), '--dir', dir, '--hosts', hosts.join(',')],
    { stdio: ['pipe', 'pipe', 'inherit'] },
  );
  const [port, plainPort, controlPort] = await new Promise((done, fail) => {
    let line = '';
    fake.stdout.on('data', (d) => {
      line += d;
      const ready = line.match(/ready (\d+) (\d+) (\d+)/);
      if (ready) done([Number(ready[1]), Number(ready[2]), Number(ready[3])]);
    });
    fake.once('exit', () => fail(new Error('the fake Strava did not start')));
  });
  const control = `http://127.0.0.1:${controlPort}`;
  return {
    environment: {
      TORVI_TEST_CA_FILE: join(dir, 'ca.pem'),
      TORVI_TEST_CONNECT_TO: hosts
        .flatMap((host) => [`${host}:443:127.0.0.1:${port}`, `${host}:80:127.0.0.1:${plainPort}`])
        .join(','),
    },
    /** Queues answers (an object or a list; see tools/fake_strava). */
    async script(answers) {
      await fetch(`${control}/script`, { method: 'POST', body: JSON.stringify(answers) });
    },
    /** What the fake was asked, oldest first. */
    async requests() {
      return (await fetch(`${control}/requests`)).json();
    },
    stop() {
      fake.stdin.end();
      fake.kill('SIGTERM');
    },
  };
}

/** Bytes as the fake's text "body": bytes above 0x7f travel as lone surrogates. */
export function fakeBodyText(bytes) {
  return Array.from(bytes, (b) => String.fromCharCode(b < 0x80 ? b : 0xdc00 + b)).join('');
}

export async function startFakeBluez(dir) {
  const tools = join(SOURCE_DIR, 'tools/fake_bluez');
  const address = `unix:path=${join(dir, 'bus')}`;
  const daemonPid = Number(
    execFileSync('/usr/bin/dbus-daemon', [
      `--config-file=${join(tools, 'system-bus.conf')}`,
      `--address=${address}`,
      '--print-pid',
      '--fork',
    ])
      .toString()
      .trim(),
  );
  const fake = spawn('/usr/bin/python3', [join(tools, 'fake_bluez.py')], {
    env: { ...process.env, DBUS_SYSTEM_BUS_ADDRESS: address },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  await new Promise((done, fail) => {
    let line = '';
    fake.stdout.on('data', (d) => {
      line += d;
      if (line.includes('ready')) done();
    });
    fake.once('exit', () => fail(new Error('the fake BlueZ did not start')));
  });
  /** Calls a method of the fake's test interface; `args` are dbus-send's typed values. Answers its printed reply. */
  const call = (method, ...args) =>
    execFileSync('/usr/bin/dbus-send', [
      `--bus=${address}`,
      '--print-reply',
      '--dest=org.bluez',
      '/',
      `org.torvi.FakeBluez.${method}`,
      ...args,
    ]).toString();
  return {
    address,
    call,
    /** The FE-C messages written to the trainer's control characteristic, as byte arrays. */
    trainerWrites() {
      return [...call('TrainerWrites').matchAll(/array of bytes \[([^\]]*)\]/g)].map((m) =>
        m[1]
          .trim()
          .split(/\s+/)
          .filter(Boolean)
          .map((hex) => parseInt(hex, 16)),
      );
    },
    /** Each span in which the fake did not run for a second or more (its devices sent nothing), in wall-clock ms. */
    stalls() {
      try {
        return [...call('Stalls').matchAll(/string "([\d.]+) ([\d.]+)"/g)].map((m) => ({
          from: (Number(m[2]) - Number(m[1])) * 1000,
          to: Number(m[2]) * 1000,
        }));
      } catch {
        return []; // the fake is gone: it can tell nothing
      }
    },
    stop() {
      fake.kill('SIGTERM');
      try {
        process.kill(daemonPid, 'SIGTERM');
      } catch {
        // already gone
      }
    },
  };
}

async function rideAnalysisCode() {
  const { transformWithOxc } = await import('vite');
  const path = join(SOURCE_DIR, 'web/src/analysis/ride-analysis.ts');
  return (await transformWithOxc(readFileSync(path, 'utf8'), path, { lang: 'ts' })).code;
}

/**
 * The ride-analysis module of the page, loaded into this process so that a
 * test can compare what the page shows with the module's own figures. It
 * imports nothing, so stripping its types is all it needs.
 */
export async function loadRideAnalysis() {
  return import(`data:text/javascript;base64,${Buffer.from(await rideAnalysisCode()).toString('base64')}`);
}

/** The same module as a plain script (its exports become top-level declarations), to evaluate in a page. */
export async function rideAnalysisScript() {
  return (await rideAnalysisCode()).replace(/^export /gm, '');
}

/** The 33 columns of a session CSV. */
const HEADER =
  'timestamp_ms,time_iso,elapsed_s,power_w,power_3s_w,heart_rate_bpm,rr_ms,cadence_rpm,' +
  'balance_left_pct,balance_right_pct,crank_revs,energy_kj,heart_battery_pct,power_battery_pct,' +
  'power_10s_w,power_30s_w,torque_nm,rmssd_ms,work_kj,workout_stage,workout_target_w,route_km,' +
  'route_elev_m,route_lat,route_lon,speed_kmh,power_source,route_id,total_distance_km,workout_id,' +
  'workout_name,power_sample_ms,heart_rate_sample_ms';
const COLUMNS = HEADER.split(',');

/** A session CSV: the byte-order mark, the header and one record per row object. */
export function rideCsv(rows) {
  const lines = rows.map((row) => COLUMNS.map((name) => row[name] ?? '').join(','));
  return `\uFEFF${HEADER}\n${lines.join('\n')}\n`;
}
