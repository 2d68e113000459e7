#!/usr/bin/env node
// Benchmarks of the web interface against the real program in headless
// Chromium: the size of the built script and style sheet (gzip), the time to
// the first drawn cockpit after navigation, and, while a replayed ride feeds
// the live state, the page's main-thread busy share and JS heap growth from
// the DevTools Performance metrics. For the ride review, on a four-hour ride
// (14 400 rows, 20 000 heartbeats): the ride analysis in Chromium, the time
// until the review has drawn all its charts, and the main-thread share of
// re-fetching a ride in progress of that length every 3 s.
//
//   node bench/web/web_bench.mjs [--build build] [--minutes 1]
//       [--live-review-only] [--repeat 1] [--seconds 30] [--chromium-cpus 4-5] [--trace] [--profile]
//       [--hours 1,4]
//
// The default ride lasts one minute; --minutes 10 gives the long-run figure.
// --live-review-only measures the re-fetched ride in progress alone, --repeat
// times over, each share over --seconds, for rides in progress of --hours;
// --chromium-cpus runs Chromium on those cores only (taskset); --trace
// measures the live refresh through Playwright and prints where the main
// thread's time goes per fetch (self time by trace event); --profile keeps the
// bare DevTools pipe and, after each of the two shares, traces and samples one
// more window of the same length: the main thread's self time per fetch,
// review shown less review closed, by trace event and by JavaScript function,
// and the kilobytes each function allocated.
import { chmodSync, readFileSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { parseArgs } from 'node:util';
import { gzipSync } from 'node:zlib';
import { setTimeout as sleep } from 'node:timers/promises';
import { spawn } from 'node:child_process';
import {
  chromiumArgs,
  chromiumPath,
  getJson,
  launchBrowser,
  postJson,
  rideAnalysisScript,
  rideCsv,
  startTorvi,
  tempDir,
} from '../../web/e2e/support.mjs';

const { values } = parseArgs({
  options: {
    build: { type: 'string', default: 'build' },
    minutes: { type: 'string', default: '1' },
    renders: { type: 'string', default: '7' },
    'live-review-only': { type: 'boolean', default: false },
    repeat: { type: 'string', default: '1' },
    'chromium-cpus': { type: 'string' },
    trace: { type: 'boolean', default: false },
    profile: { type: 'boolean', default: false },
    seconds: { type: 'string', default: '30' },
    hours: { type: 'string', default: '1,4' },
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

const LONG_RIDE = 'session-2026-03-01_06-00-00';

/** A four-hour ride in the data directory: 14 400 rows, and 20 000 heartbeats in its raw log. */
function writeLongRide(dataDir) {
  const t0 = Date.UTC(2026, 2, 1, 6, 0, 0);
  const rows = Array.from({ length: 14_400 }, (_, i) => {
    const block = Math.floor(i / 300) % 4;
    const w = [150, 210, 280, 120][block] + (i % 13);
    const hr = 115 + block * 9 + Math.round(i / 600);
    return {
      timestamp_ms: t0 + i * 1000,
      elapsed_s: i,
      power_w: w,
      heart_rate_bpm: hr,
      cadence_rpm: i % 211 === 0 ? 0 : 82 + block * 3,
      balance_left_pct: 49,
      balance_right_pct: 51,
      power_source: 'trainer',
    };
  });
  writeFileSync(join(dataDir, `${LONG_RIDE}.csv`), rideCsv(rows));
  const lines = [];
  let x = 7;
  for (let second = 0, beat = 0; beat < 20_000; second += 1) {
    const rr = [];
    // 20 000 beats over 14 400 s: 25 seconds of three beats for every 36 seconds of one.
    const count = second % 61 < 25 ? 2 : 1;
    for (let k = 0; k < count && beat < 20_000; k += 1, beat += 1) {
      x = (1103515245 * x + 12345) % 2 ** 31;
      rr.push(Math.round((720 + 40 * Math.sin(beat / 4) + 60 * (x / 2 ** 31 - 0.5)) * 10) / 10);
    }
    lines.push(JSON.stringify({ type: 'packet', sensor: 'heart', characteristic: '2a37', decoded: { rr } }));
  }
  writeFileSync(join(dataDir, `${LONG_RIDE}.jsonl`), `${lines.join('\n')}\n`);
}

/** analyzeRide on the long ride in Chromium, on a blank page that evaluates the module's code. */
async function analysisInBrowser(browser, origin, runs = 11) {
  const code = await rideAnalysisScript();
  const doc = await getJson(origin, `/api/recordings/data?file=${LONG_RIDE}.csv`);
  const profile = await getJson(origin, '/api/profile');
  const context = await browser.newContext();
  const page = await context.newPage();
  const times = await page.evaluate(
    ({ code, doc, profile, runs }) => {
      const analyzeRide = new Function(`${code}; return analyzeRide;`)();
      const times = [];
      for (let i = 0; i < runs; i += 1) {
        const start = performance.now();
        analyzeRide(doc.rows, doc.rrIntervals, profile);
        times.push(performance.now() - start);
      }
      return times;
    },
    { code, doc, profile, runs },
  );
  await context.close();
  return { rows: doc.rows.length, rr: doc.rrIntervals.length, times };
}

/** The review's charts: four uPlot canvases and two scatter plots. */
// Passed to the page as a function: the page's content security policy forbids evaluating text.
const chartsDrawnAt = () =>
  document.querySelectorAll('.review-chart canvas').length >= 4 &&
  document.querySelectorAll('svg.scatter').length >= 2 &&
  performance.now();

/**
 * Opening the review on the long ride until all its charts are drawn: from
 * the click, and from the arrival of the ride's rows (analysis and drawing).
 */
async function reviewRender(browser, origin, runs = 5) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  const page = await context.newPage();
  await page.goto(origin);
  await page.locator('.link-state.is-online').waitFor();
  const fromClick = [];
  const fromRows = [];
  for (let i = 0; i < runs; i += 1) {
    await page.evaluate(() => performance.clearResourceTimings());
    const clicked = await page.evaluate(() => {
      document.querySelector('button[title="骑行分析"]').click();
      return performance.now();
    });
    const drawn = await (await page.waitForFunction(chartsDrawnAt, null, { polling: 'raf' })).jsonValue();
    const rowsArrived = await page.evaluate(
      () => performance.getEntriesByType('resource').find((e) => e.name.includes('/api/recordings/data')).responseEnd,
    );
    fromClick.push(drawn - clicked);
    fromRows.push(drawn - rowsArrived);
    await page.keyboard.press('Escape');
    await page.locator('.analytics-view').waitFor({ state: 'detached' });
  }
  await context.close();
  return { fromClick, fromRows };
}

/**
 * A ride in progress of `hours`: the first hours of the long ride, answered in
 * place of the live ride's rows and grown by 3 rows and 4 heartbeats at each
 * fetch, as a ride in progress grows. Starts a recording so that the review
 * offers the ride in progress.
 */
async function growingLiveRide(origin, hours) {
  const doc = await getJson(origin, `/api/recordings/data?file=${LONG_RIDE}.csv`);
  const rowCount = hours * 3600;
  const rrCount = Math.round((hours / 4) * doc.rrIntervals.length);
  const sessionId = (await getJson(origin, '/api/sensors')).recording.sessionId;
  await postJson(origin, '/api/recording/start', { sessionId });
  do {
    await postJson(origin, '/api/replay/ingest', { events: secondOfRiding(Date.now()) });
    await sleep(200);
  } while (!(await getJson(origin, '/api/sensors')).recording.hasData);
  const ride = {
    fetches: 0,
    /** The next answer's body. */
    next() {
      ride.fetches += 1;
      const grown = 3 * ride.fetches;
      return JSON.stringify({
        ...doc,
        rows: doc.rows.slice(0, rowCount - 300 + grown),
        rrIntervals: doc.rrIntervals.slice(0, rrCount - 400 + (4 * grown) / 3),
      });
    },
  };
  return ride;
}

const LIVE_ROWS = '/api/recordings/data?file=live';
/** Each share (review shown, review closed) is measured over this long. */
const MEASURED_SECONDS = Number(values.seconds);

/** The main thread's busy and CPU shares over the next `seconds`, from the Performance domain. */
async function threadShares(getMetrics, seconds) {
  const start = await getMetrics();
  await sleep(seconds * 1000);
  const end = await getMetrics();
  const share = (name) => (100 * (end[name] - start[name])) / (end.Timestamp - start.Timestamp);
  return { busy: share('TaskDuration'), cpu: share('ThreadTime') };
}

/**
 * The main thread's busy and CPU shares while the review shows a ride in
 * progress of `hours` re-fetched every 3 s, and for the same page with the
 * review closed. Busy is the wall time of the thread's tasks; CPU its thread
 * time, which other programs on a loaded machine inflate less.
 *
 * The page runs in a Chromium of its own, driven over a bare DevTools pipe
 * with only the Performance, Runtime and Fetch domains: Playwright keeps the
 * DevTools network agent on, which decodes every response as text to keep a
 * copy, a cost a plain browser does not have (see `liveReviewTraced`).
 */
async function liveReview(origin, hours) {
  const ride = await growingLiveRide(origin, hours);
  const profile = tempDir('torvi-bench-profile-');
  const child = spawn(
    chromiumPath(),
    [
      '--headless',
      '--remote-debugging-pipe',
      `--user-data-dir=${profile.path}`,
      // As a page in front: never throttled as one in the background.
      '--disable-background-timer-throttling',
      '--disable-backgrounding-occluded-windows',
      '--disable-renderer-backgrounding',
      ...chromiumArgs(),
      'about:blank',
    ],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'] },
  );
  const cdp = devToolsPipe(child);
  try {
    const { targetId } = await cdp.send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await cdp.send('Target.attachToTarget', { targetId, flatten: true });
    const page = (method, params) => cdp.send(method, params, sessionId);
    cdp.on('Fetch.requestPaused', ({ requestId }) =>
      page('Fetch.fulfillRequest', {
        requestId,
        responseCode: 200,
        responseHeaders: [{ name: 'Content-Type', value: 'application/json' }],
        body: Buffer.from(ride.next()).toString('base64'),
      }),
    );
    await page('Fetch.enable', { patterns: [{ urlPattern: `*${LIVE_ROWS}` }] });
    await page('Emulation.setDeviceMetricsOverride', { width: 1440, height: 900, deviceScaleFactor: 1, mobile: false });
    await page('Page.navigate', { url: origin });
    // DevTools evaluates outside the page's content security policy.
    const until = async (expression) => {
      for (;;) {
        // Fails while the page is being replaced by the navigation.
        const reply = await page('Runtime.evaluate', { expression, returnByValue: true }).catch(() => null);
        if (reply?.result.value) return;
        await sleep(50);
      }
    };
    await until(`!!document.querySelector('.link-state.is-online')`);
    await sleep(5000); // the page's own start-up work is not part of either share
    await page('Performance.enable', {});
    const getMetrics = async () =>
      Object.fromEntries((await page('Performance.getMetrics', {})).metrics.map((m) => [m.name, m.value]));
    const closed = await threadShares(getMetrics, MEASURED_SECONDS);
    const closedProfile = values.profile ? await profiledWindow(cdp, page, MEASURED_SECONDS) : null;
    await page('Runtime.evaluate', { expression: `document.querySelector('button[title="骑行分析"]').click()` });
    await until(`(${chartsDrawnAt})()`);
    await sleep(1000);
    const before = ride.fetches;
    const open = await threadShares(getMetrics, MEASURED_SECONDS);
    const fetches = ride.fetches - before;
    if (!closedProfile) return { closed, open, fetches };
    const profiledFrom = ride.fetches;
    const openProfile = await profiledWindow(cdp, page, MEASURED_SECONDS);
    const profiled = {
      fetches: ride.fetches - profiledFrom,
      trace: selfTimeDifference(openProfile.trace, closedProfile.trace),
      functions: selfTimeDifference(openProfile.functions, closedProfile.functions),
      allocations: selfTimeDifference(openProfile.allocations, closedProfile.allocations),
    };
    return { closed, open, fetches, profiled };
  } finally {
    await cdp.send('Browser.close').catch(() => {});
    await new Promise((done) => (child.exitCode !== null ? done() : child.once('exit', done)));
    profile.remove();
  }
}

/**
 * The main thread's self time over the next `seconds`, by trace event (from a
 * trace of the whole browser) and by JavaScript function (from V8's sampling
 * profiler, every 200 µs).
 */
async function profiledWindow(cdp, page, seconds) {
  await page('Profiler.enable', {});
  await page('Profiler.setSamplingInterval', { interval: 200 });
  await cdp.send('Tracing.start', { traceConfig: { includedCategories: TRACE_CATEGORIES }, transferMode: 'ReturnAsStream' });
  await page('Profiler.start', {});
  await page('HeapProfiler.startSampling', {
    samplingInterval: 4096,
    includeObjectsCollectedByMajorGC: true,
    includeObjectsCollectedByMinorGC: true,
  });
  await sleep(seconds * 1000);
  const { profile } = await page('Profiler.stop', {});
  const { profile: heap } = await page('HeapProfiler.stopSampling', {});
  const complete = new Promise((done) => cdp.on('Tracing.tracingComplete', done));
  await cdp.send('Tracing.end', {});
  const { stream } = await complete;
  let text = '';
  for (;;) {
    const chunk = await cdp.send('IO.read', { handle: stream, size: 1 << 20 });
    text += chunk.base64Encoded ? Buffer.from(chunk.data, 'base64').toString() : chunk.data;
    if (chunk.eof) break;
  }
  await cdp.send('IO.close', { handle: stream });
  return {
    trace: mainThreadSelfTimes(JSON.parse(text)),
    functions: functionSelfTimes(profile),
    allocations: allocationsByFunction(heap),
  };
}

/** Self times of the review shown less those of the review closed (windows of equal length), largest first. */
function selfTimeDifference(shown, closed) {
  const difference = new Map(shown);
  for (const [name, ms] of closed) difference.set(name, (difference.get(name) ?? 0) - ms);
  return [...difference.entries()].sort((a, b) => b[1] - a[1]);
}

/** A profile's call frame as "name file:line". */
const frameName = ({ functionName, url, lineNumber }) =>
  `${functionName || '(anonymous)'} ${url.split('/').pop()}:${lineNumber + 1}`;

/** Milliseconds of self time by JavaScript function (name, file and line) in a V8 CPU profile, largest first. */
function functionSelfTimes(profile) {
  const nodes = new Map(profile.nodes.map((node) => [node.id, node]));
  const self = new Map();
  profile.samples.forEach((id, i) => {
    const name = frameName(nodes.get(id).callFrame);
    self.set(name, (self.get(name) ?? 0) + (profile.timeDeltas[i + 1] ?? 0) / 1000);
  });
  return [...self.entries()].sort((a, b) => b[1] - a[1]);
}

/** Kilobytes allocated by JavaScript function (name, file and line) in a sampled heap profile, largest first. */
function allocationsByFunction(heap) {
  const self = new Map();
  const walk = (node) => {
    const name = frameName(node.callFrame);
    const bytes = node.selfSize;
    if (bytes > 0) self.set(name, (self.get(name) ?? 0) + bytes / 1024);
    node.children.forEach(walk);
  };
  walk(heap.head);
  return [...self.entries()].sort((a, b) => b[1] - a[1]);
}

/** A DevTools protocol client over Chromium's pipe (fds 3 and 4, messages ended by a NUL). */
function devToolsPipe(child) {
  const [, , , toChromium, fromChromium] = child.stdio;
  const replies = new Map();
  const listeners = new Map();
  let nextId = 0;
  let pending = '';
  fromChromium.setEncoding('utf8');
  fromChromium.on('data', (text) => {
    pending += text;
    for (let end = pending.indexOf('\0'); end >= 0; end = pending.indexOf('\0')) {
      const message = JSON.parse(pending.slice(0, end));
      pending = pending.slice(end + 1);
      const reply = replies.get(message.id);
      if (reply) {
        replies.delete(message.id);
        if (message.error) reply.fail(new Error(`${reply.method}: ${message.error.message}`));
        else reply.done(message.result);
      } else {
        listeners.get(message.method)?.(message.params);
      }
    }
  });
  return {
    send(method, params = {}, sessionId) {
      nextId += 1;
      const id = nextId;
      return new Promise((done, fail) => {
        replies.set(id, { method, done, fail });
        toChromium.write(`${JSON.stringify({ id, method, params, sessionId })}\0`);
      });
    },
    on(method, listener) {
      listeners.set(method, listener);
    },
  };
}

/**
 * The same through Playwright, with the main thread's self time per fetch by
 * trace event; its figures include the DevTools network agent's decoding.
 */
async function liveReviewTraced(browser, origin, hours) {
  const ride = await growingLiveRide(origin, hours);
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  await context.route(`**${LIVE_ROWS}`, (route) =>
    route.fulfill({ status: 200, contentType: 'application/json', body: ride.next() }),
  );
  const page = await context.newPage();
  await page.goto(origin);
  await page.locator('.link-state.is-online').waitFor();
  const session = await context.newCDPSession(page);
  await session.send('Performance.enable');
  const closed = await threadShares(() => metrics(session), MEASURED_SECONDS);
  await page.getByRole('button', { name: '骑行分析' }).click();
  await page.waitForFunction(chartsDrawnAt, null, { polling: 'raf' });
  await sleep(1000);
  const before = ride.fetches;
  await browser.startTracing(page, { categories: TRACE_CATEGORIES });
  const open = await threadShares(() => metrics(session), MEASURED_SECONDS);
  const trace = mainThreadSelfTimes(JSON.parse((await browser.stopTracing()).toString()));
  await context.close();
  return { closed, open, fetches: ride.fetches - before, trace };
}

const TRACE_CATEGORIES = ['devtools.timeline', 'v8', 'v8.execute', 'blink', 'disabled-by-default-devtools.timeline'];

/**
 * Milliseconds of self time by event name on the renderers' main threads,
 * largest first (a trace of the whole browser holds a renderer per page).
 */
function mainThreadSelfTimes(trace) {
  const events = trace.traceEvents ?? trace;
  const mains = new Set(
    events.filter((e) => e.name === 'thread_name' && e.args?.name === 'CrRendererMain').map((e) => `${e.pid}:${e.tid}`),
  );
  const byThread = new Map();
  for (const e of events) {
    if (e.ph !== 'X' || !(e.dur > 0) || !mains.has(`${e.pid}:${e.tid}`)) continue;
    const key = `${e.pid}:${e.tid}`;
    if (!byThread.has(key)) byThread.set(key, []);
    byThread.get(key).push(e);
  }
  const self = new Map();
  for (const spans of byThread.values()) {
    spans.sort((a, b) => a.ts - b.ts || b.dur - a.dur);
    const open = [];
    for (const span of spans) {
      while (open.length && open.at(-1).ts + open.at(-1).dur <= span.ts) open.pop();
      const parent = open.at(-1);
      if (parent) self.set(parent.name, (self.get(parent.name) ?? 0) - span.dur / 1000);
      self.set(span.name, (self.get(span.name) ?? 0) + span.dur / 1000);
      open.push(span);
    }
  }
  return [...self.entries()].sort((a, b) => b[1] - a[1]);
}

const dir = tempDir();
const server = await startTorvi({ dataDir: dir.path, args: ['--replay-mode'] });
// Replay mode starts only in an empty data directory; the recordings list reads it on every call.
writeLongRide(dir.path);
const chromiumCpus = values['chromium-cpus'];
const wrapperDir = chromiumCpus ? tempDir('torvi-bench-') : null;
if (wrapperDir) {
  const wrapper = join(wrapperDir.path, 'chromium');
  const chromium = process.env.TORVI_CHROMIUM ?? '/usr/bin/chromium';
  writeFileSync(wrapper, `#!/bin/sh\nexec taskset -c ${chromiumCpus} ${chromium} "$@"\n`);
  chmodSync(wrapper, 0o755);
  process.env.TORVI_CHROMIUM = wrapper;
}
const browser = await launchBrowser();

async function liveReviews() {
  for (let run = 0; run < Number(values.repeat); run += 1) {
    for (const hours of values.hours.split(',').map(Number)) {
      const live = values.trace
        ? await liveReviewTraced(browser, server.origin, hours)
        : await liveReview(server.origin, hours);
      const { open, closed } = live;
      console.log(
        `ride review: a ${hours}-hour ride in progress re-fetched every 3 s (${live.fetches} fetches): main thread busy ${open.busy.toFixed(2)} % with the review shown, ${closed.busy.toFixed(2)} % without; CPU ${open.cpu.toFixed(2)} % and ${closed.cpu.toFixed(2)} %, difference ${(open.cpu - closed.cpu).toFixed(2)} % (goal: the difference ≤ 2 %)`,
      );
      const perFetch = (list, fetches, unit = 'ms') =>
        list.slice(0, 25).map(([name, amount]) => `  ${(amount / Math.max(1, fetches)).toFixed(2).padStart(7)} ${unit}  ${name}`);
      if (live.trace) {
        console.log(`  main thread self time per fetch, by trace event:\n${perFetch(live.trace, live.fetches).join('\n')}`);
      }
      if (live.profiled) {
        const { trace, functions, allocations, fetches } = live.profiled;
        const total = trace.reduce((sum, [, ms]) => sum + ms, 0) / Math.max(1, fetches);
        console.log(
          `  profiled windows (${fetches} fetches), main thread self time per fetch, shown less closed: ${total.toFixed(1)} ms in all; by trace event:`,
        );
        console.log(perFetch(trace, fetches).join('\n'));
        console.log(`  by JavaScript function (V8 sampling profiler):\n${perFetch(functions, fetches).join('\n')}`);
        console.log(
          `  kB allocated per fetch, shown less closed, by JavaScript function:\n${perFetch(allocations, fetches, 'kB').join('\n')}`,
        );
      }
    }
  }
}

async function allFigures() {
  const analysis = await analysisInBrowser(browser, server.origin);
  console.log(
    `ride review: analyzeRide on ${analysis.rows} rows and ${analysis.rr} RR in Chromium: median ${median(analysis.times).toFixed(0)} ms, best ${Math.min(...analysis.times).toFixed(0)} ms (goal ≤ 100 ms)`,
  );
  const render = await reviewRender(browser, server.origin);
  console.log(
    `ride review: all charts drawn ${median(render.fromRows).toFixed(0)} ms after the rows arrived, ${median(render.fromClick).toFixed(0)} ms after the click (median of ${render.fromRows.length}; goal ≤ 500 ms)`,
  );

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
  await liveReviews();
}

try {
  if (values['live-review-only']) await liveReviews();
  else await allFigures();
} finally {
  await browser.close();
  await server.stop();
  dir.remove();
  wrapperDir?.remove();
}
