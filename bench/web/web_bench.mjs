#!/usr/bin/env node
// Benchmarks of the web interface against the real program in headless
// Chromium: the size of the built script and style sheet (gzip), the time to
// the first drawn cockpit after navigation, and, while a replayed ride feeds
// the live state, the page's main-thread busy share and JS heap growth from
// the DevTools Performance metrics.
//
//   node bench/web/web_bench.mjs [--build build] [--minutes 1]
//
// The default ride lasts one minute; --minutes 10 gives the long-run figure.
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { parseArgs } from 'node:util';
import { gzipSync } from 'node:zlib';
import { setTimeout as sleep } from 'node:timers/promises';
import { launchBrowser, postJson, startTorvi, tempDir } from '../../web/e2e/support.mjs';

const { values } = parseArgs({
  options: {
    build: { type: 'string', default: 'build' },
    minutes: { type: 'string', default: '1' },
    renders: { type: 'string', default: '7' },
  },
});
const build = resolve(values.build);
const rideMs = Number(values.minutes) * 60_000;

function bundleSize() {
  const assets = join(build, 'web/dist/assets');
  const files = ['index.js', 'index.css'].map((name) => readFileSync(join(assets, name)));
  const raw = files.reduce((sum, bytes) => sum + bytes.length, 0);
  const gzip = files.reduce((sum, bytes) => sum + gzipSync(bytes, { level: 9 }).length, 0);
  return { raw, gzip };
}

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];

/** Milliseconds from navigation start until the cockpit is drawn with the first live state. */
async function firstRender(browser, origin, runs) {
  const times = [];
  for (let i = 0; i < runs; i += 1) {
    const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
    const page = await context.newPage();
    await page.goto(origin, { waitUntil: 'commit' });
    const at = await page.waitForFunction(
      () => document.querySelector('.cockpit') && document.querySelector('.link-state.is-online') && performance.now(),
      null,
      { polling: 'raf' },
    );
    times.push(await at.jsonValue());
    await context.close();
  }
  return times;
}

const FEC = { service: '6e40fec1-b5a3-f393-e0a9-e50e24dcca9e', characteristic: '6e40fec2-b5a3-f393-e0a9-e50e24dcca9e' };

/** One second of riding: four trainer power pages and one heart-rate reading. */
function secondOfRiding(t) {
  const events = [0, 250, 500, 750].map((offset) => ({
    type: 'packet',
    sensor: 'trainer',
    ...FEC,
    data: 'A4094E0519005A0000C800006D',
    origin: 'notify',
    replayAt: t + offset,
  }));
  events.push({
    type: 'packet',
    sensor: 'heart',
    service: '0000180d-0000-1000-8000-00805f9b34fb',
    characteristic: '00002a37-0000-1000-8000-00805f9b34fb',
    data: '0082',
    origin: 'notify',
    replayAt: t + 500,
  });
  return events;
}

async function metrics(session) {
  const { metrics: list } = await session.send('Performance.getMetrics');
  return Object.fromEntries(list.map((m) => [m.name, m.value]));
}

/** Main-thread busy share and heap growth while the page follows a replayed ride. */
async function riding(browser, origin) {
  await postJson(origin, '/api/recording/start', {});
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  const page = await context.newPage();
  await page.goto(origin);
  await page.locator('.link-state.is-online').waitFor();
  const session = await context.newCDPSession(page);
  await session.send('Performance.enable');

  let t = Date.now();
  const feed = async () => {
    await postJson(origin, '/api/replay/ingest', { events: secondOfRiding(t) });
    t += 1000;
  };
  for (let i = 0; i < 10; i += 1) await feed(); // fill the chart before measuring
  await session.send('HeapProfiler.collectGarbage');
  const start = await metrics(session);
  const started = Date.now();
  const heapEveryMinuteKb = [];
  let nextSample = started + 60_000;
  while (Date.now() - started < rideMs) {
    await feed();
    if (Date.now() >= nextSample) {
      nextSample += 60_000;
      await session.send('HeapProfiler.collectGarbage');
      heapEveryMinuteKb.push(Math.round((await metrics(session)).JSHeapUsedSize / 1024));
    }
    await sleep(Math.max(0, 1000 - ((Date.now() - started) % 1000)));
  }
  const endBusy = await metrics(session);
  await session.send('HeapProfiler.collectGarbage');
  const end = await metrics(session);
  const seconds = endBusy.Timestamp - start.Timestamp;
  await context.close();
  return {
    seconds,
    busyPct: (100 * (endBusy.TaskDuration - start.TaskDuration)) / seconds,
    scriptPct: (100 * (endBusy.ScriptDuration - start.ScriptDuration)) / seconds,
    heapStartKb: start.JSHeapUsedSize / 1024,
    heapEndKb: end.JSHeapUsedSize / 1024,
    heapEveryMinuteKb,
  };
}

const dir = tempDir();
const server = await startTorvi({ dataDir: dir.path, args: ['--replay-mode'] });
const browser = await launchBrowser();
try {
  const size = bundleSize();
  console.log(`bundle: ${(size.raw / 1024).toFixed(1)} kB raw, ${(size.gzip / 1024).toFixed(1)} kB gzip (goal ≤ 150 kB gzip)`);
  const renders = await firstRender(browser, server.origin, Number(values.renders));
  console.log(
    `first render: median ${median(renders).toFixed(0)} ms, worst ${Math.max(...renders).toFixed(0)} ms over ${renders.length} loads (goal ≤ 1000 ms)`,
  );
  const ride = await riding(browser, server.origin);
  console.log(
    `riding ${ride.seconds.toFixed(0)} s: main thread busy ${ride.busyPct.toFixed(2)} % (script ${ride.scriptPct.toFixed(2)} %) of one core (goal ≤ 3 %)`,
  );
  console.log(
    `JS heap after GC: ${ride.heapStartKb.toFixed(0)} kB at start, ${ride.heapEndKb.toFixed(0)} kB at end (${(ride.heapEndKb - ride.heapStartKb).toFixed(0)} kB)`,
  );
  // The chart keeps five minutes of samples, so the heap may grow until then and should stay flat after.
  if (ride.heapEveryMinuteKb.length > 0) console.log(`JS heap after GC, each minute: ${ride.heapEveryMinuteKb.join(', ')} kB`);
} finally {
  await browser.close();
  await server.stop();
  dir.remove();
}
