// The ride review of the analytics view: two saved rides (one with its raw
// log of every heartbeat, one without) and a ride in progress, each shown
// with the figures the analysis module computes from the same rows, and
// screenshots at desktop and phone size; a ride whose rows did not come is
// read again until they do.
import assert from 'node:assert/strict';
import { utimesSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import {
  getJson,
  isFailedPoll,
  launchBrowser,
  loadRideAnalysis,
  openInterface,
  postJson,
  rideCsv,
  screenshotPath,
  startTorvi,
  stopAll,
  tempDir,
  waitFor,
} from './support.mjs';

/** Twenty minutes: a warm-up, three hard efforts with recoveries, heart rate following, a short pause. */
function twentyMinutes(t0) {
  const rows = [];
  for (let i = 0; i < 1200; i += 1) {
    const hard = i >= 240 && (i - 240) % 300 < 180;
    const w = hard ? 290 + (i % 7) : 130 + (i % 11);
    const hr = Math.round(110 + Math.min(50, i / 20) + (hard ? 12 : 0));
    const cad = i % 97 === 0 ? 0 : hard ? 96 : 84 + (i % 5);
    // A 30 s pause after ten minutes.
    const ts = t0 + (i < 600 ? i : i + 30) * 1000;
    rows.push({
      timestamp_ms: ts,
      elapsed_s: i,
      power_w: w,
      heart_rate_bpm: hr,
      rr_ms: Math.round(60000 / hr),
      cadence_rpm: cad,
      balance_left_pct: 49,
      balance_right_pct: 51,
      power_source: 'trainer',
    });
  }
  return rows;
}

/** One raw-log line per second carrying that second's heartbeats (ms). */
function beatLog(seconds) {
  let x = 42;
  const lines = [];
  let clock = 0;
  let beats = [];
  for (let k = 0; clock < seconds * 1000; k += 1) {
    x = (1103515245 * x + 12345) % 2 ** 31;
    const rr = 780 + 12 * Math.sin((2 * Math.PI * k) / 25) + 60 * (x / 2 ** 31 - 0.5);
    beats.push(Math.round(rr * 10) / 10);
    clock += rr;
    if (beats.length >= 1 && clock >= (lines.length + 1) * 1000) {
      lines.push(JSON.stringify({ type: 'packet', sensor: 'heart', characteristic: '2a37', decoded: { rr: beats } }));
      beats = [];
    }
  }
  return `${lines.join('\n')}\n`;
}

const WITH_BEATS = 'session-2026-03-02_07-30-00';
const WITHOUT_BEATS = 'session-2026-03-01_18-05-00';
/** When the rides' first rows were recorded: the list names a ride by this, in local time. */
const FIRST_ROW_MS = Date.UTC(2026, 2, 1, 10, 5, 0);

/** "2026-03-01 10:05" of a Unix ms time, in local time, as the ride list shows it. */
function listedTitle(ms) {
  const d = new Date(ms);
  const two = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

let dir;
let server;
let browser;
let analysis;

before(async () => {
  dir = tempDir();
  // Replay mode starts only in an empty data directory; the list reads it on every call.
  server = await startTorvi({ dataDir: dir.path, args: ['--replay-mode'] });
  const t0 = FIRST_ROW_MS;
  writeFileSync(join(dir.path, `${WITHOUT_BEATS}.csv`), rideCsv(twentyMinutes(t0)));
  writeFileSync(join(dir.path, `${WITH_BEATS}.csv`), rideCsv(twentyMinutes(t0 + 86_400_000)));
  writeFileSync(join(dir.path, `${WITH_BEATS}.jsonl`), beatLog(1230));
  const older = new Date(t0 + 3_600_000);
  utimesSync(join(dir.path, `${WITHOUT_BEATS}.csv`), older, older);
  browser = await launchBrowser();
  analysis = await loadRideAnalysis();
});

after(() => stopAll({ browser, server, dir }));

function clock(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const rest = String(s % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${rest}` : `${m}:${rest}`;
}

/** The headline figures computed to a stated number of decimals keep them all ("1.60", never "1.6"). */
const DECIMALS = {
  ifFactor: 2,
  tss: 1,
  vi: 2,
  wkgNp: 2,
  workKj: 1,
  workAboveFtpKj: 1,
  ef: 2,
  decouplingPct: 1,
  trimp: 1,
  coastPct: 1,
  avgTorque: 1,
  avgBalanceLeft: 1,
};

/** What each figure of the page should read, from the module's result. */
function expectedFigures(result) {
  const text = (key, v) =>
    v === null || v === undefined ? '--' : key in DECIMALS ? v.toFixed(DECIMALS[key]) : String(v);
  const figures = {};
  for (const [key, value] of Object.entries(result)) {
    if (typeof value === 'number' || value === null) figures[key] = text(key, value);
  }
  figures.durationS = clock(result.durationS);
  figures.estimatedVt1 = result.estimatedVt1 ? `${result.estimatedVt1.watts} W / ${result.estimatedVt1.hr} bpm` : '--';
  return figures;
}

/** The figures the page shows, by key. */
async function shownFigures(page) {
  return page.evaluate(() =>
    Object.fromEntries(
      [...document.querySelectorAll('[data-testid^="fig-"]')].map((node) => [
        node.getAttribute('data-testid').slice(4),
        node.textContent,
      ]),
    ),
  );
}

async function assertFiguresMatch(page, file) {
  const doc = await getJson(server.origin, `/api/recordings/data?file=${encodeURIComponent(file)}`);
  const profile = await getJson(server.origin, '/api/profile');
  const result = analysis.analyzeRide(doc.rows, doc.rrIntervals, profile);
  const expected = expectedFigures(result);
  const shown = await shownFigures(page);
  assert.ok(Object.keys(shown).length >= 21, `figures shown: ${Object.keys(shown)}`);
  for (const [key, value] of Object.entries(shown)) assert.equal(value, expected[key], `${key} of ${file}`);
  return result;
}

async function openReview(viewport) {
  const opened = await openInterface(browser, server.origin, { viewport });
  await opened.page.getByRole('status').filter({ hasText: '在线' }).waitFor();
  await opened.page.getByRole('button', { name: '骑行分析' }).click();
  await opened.page.getByRole('dialog', { name: '骑行分析' }).waitFor();
  return opened;
}

/** The top of the review and, scrolled down, the rest of it. */
async function screenshots(page, name) {
  const body = page.locator('.analytics-view .dialog-body');
  await page.screenshot({ path: screenshotPath(`${name}-top`) });
  for (const [i, part] of ['middle', 'bottom'].entries()) {
    await body.evaluate((node, step) => node.scrollTo(0, ((step + 1) * node.scrollHeight) / 3), i);
    await page.waitForTimeout(100);
    await page.screenshot({ path: screenshotPath(`${name}-${part}`) });
  }
}

test('a saved ride opens with the module’s figures, its charts and its downloads', async () => {
  const { page, context, problems } = await openReview({ width: 1440, height: 900 });
  // The newest saved ride is chosen first.
  const chosen = page.getByRole('button', { name: listedTitle(FIRST_ROW_MS + 86_400_000) });
  await waitFor(async () => (await chosen.getAttribute('aria-pressed')) === 'true', { what: 'newest ride chosen' });
  await page.getByTestId('fig-npPower').filter({ hasText: /\d/ }).waitFor();
  const result = await assertFiguresMatch(page, `${WITH_BEATS}.csv`);
  assert.ok(result.rrData === 'beats' && result.dfaSeries.length > 0, 'the fixture has beat-to-beat data');
  assert.equal(await page.locator('.review-warning').count(), 0);
  for (const name of [
    '功率、心率与踏频随时间',
    'W′ 平衡随时间',
    '最佳平均功率曲线',
    'DFA-α1 随时间',
    '踏频-扭矩象限',
    'Poincaré 图',
  ]) {
    await page.getByRole('img', { name }).waitFor();
  }
  assert.equal(await page.locator('.intervals tbody tr').count(), result.intervals.length);
  const notes = await page.locator('.review-notes li').allTextContents();
  assert.deepEqual(notes, result.summaryNotes);
  const exports = await page
    .getByRole('navigation', { name: '导出' })
    .locator('a')
    .evaluateAll((links) => links.map((a) => a.getAttribute('href')));
  assert.deepEqual(exports, [
    `/api/recordings/gpx?file=${WITH_BEATS}.csv`,
    `/api/recordings/fit?file=${WITH_BEATS}.csv`,
    `/api/recordings/download?file=${WITH_BEATS}.csv`,
    `/api/recordings/download?file=${WITH_BEATS}.jsonl`,
  ]);
  for (const href of exports) assert.equal((await fetch(server.origin + href)).status, 200, href);
  await screenshots(page, 'review-desktop');

  // The other ride has only one RR value per row: no heart-rate variability.
  await page.getByRole('button', { name: listedTitle(FIRST_ROW_MS) }).click();
  await page.locator('.review-warning').filter({ hasText: '没有逐拍心跳数据' }).waitFor();
  const without = await assertFiguresMatch(page, `${WITHOUT_BEATS}.csv`);
  assert.equal(without.rrData, 'perRow');
  assert.equal(await page.getByRole('navigation', { name: '导出' }).locator('a').count(), 3);
  await page.keyboard.press('Escape');
  await page.getByRole('dialog', { name: '骑行分析' }).waitFor({ state: 'detached' });
  assert.deepEqual(problems, []);
  await context.close();
});

test('a saved ride whose rows did not come is read again until the review shows it', async () => {
  // The first read of the rows finds the program away; the second waits until that has been said.
  const isRows = (url) => url.pathname === '/api/recordings/data';
  let reads = 0;
  let failureSeen;
  const seen = new Promise((resolve) => (failureSeen = resolve));
  const { page, context, problems } = await openInterface(browser, server.origin, {
    prepare: (context) =>
      context.route(isRows, async (route) => {
        reads += 1;
        if (reads === 1) return route.abort('connectionrefused');
        if (reads === 2) await seen;
        return route.continue();
      }),
  });
  await page.getByRole('status').filter({ hasText: '在线' }).waitFor();
  await page.getByRole('button', { name: '骑行分析' }).click();
  const failure = page.locator('.review-main .form-error').filter({ hasText: '骑行数据加载失败。' });
  await failure.waitFor();
  failureSeen();
  await page.getByTestId('fig-npPower').filter({ hasText: /\d/ }).waitFor();
  await failure.waitFor({ state: 'detached' });
  await assertFiguresMatch(page, `${WITH_BEATS}.csv`);
  assert.equal(reads, 2);
  assert.deepEqual(
    problems.filter((p) => !isFailedPoll(p)),
    [],
  );
  await context.close();
});

test('the review fits a phone screen', async () => {
  const { page, context, problems } = await openReview({ width: 390, height: 844 });
  await page.getByTestId('fig-npPower').filter({ hasText: /\d/ }).waitFor();
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.equal(overflow, 0);
  await screenshots(page, 'review-phone');
  assert.deepEqual(problems, []);
  await context.close();
});

test('opened again after another ride was saved, the review shows that ride', async () => {
  const { page, context, problems } = await openReview({ width: 390, height: 844 });
  const chosen = page.locator('.ride-choice[aria-pressed="true"]');
  await waitFor(async () => (await chosen.getAttribute('title')) === `${WITH_BEATS}.csv`, { what: 'the newest ride' });
  await page.keyboard.press('Escape');
  await page.getByRole('dialog', { name: '骑行分析' }).waitFor({ state: 'detached' });

  // A ride saved while the review is closed heads the list when it opens again.
  const saved = 'session-2026-03-03_07-30-00';
  writeFileSync(join(dir.path, `${saved}.csv`), rideCsv(twentyMinutes(FIRST_ROW_MS + 2 * 86_400_000)));
  await page.getByRole('button', { name: '骑行分析' }).click();
  await page.getByRole('button', { name: listedTitle(FIRST_ROW_MS + 2 * 86_400_000) }).waitFor();
  await waitFor(async () => (await chosen.getAttribute('title')) === `${saved}.csv`, { what: 'the ride just saved' });
  await page.getByTestId('fig-npPower').filter({ hasText: /\d/ }).waitFor();
  await assertFiguresMatch(page, `${saved}.csv`);
  assert.deepEqual(problems, []);
  await context.close();
});

const FEC_SERVICE = '6e40fec1-b5a3-f393-e0a9-e50e24dcca9e';
const FEC_DATA = '6e40fec2-b5a3-f393-e0a9-e50e24dcca9e';

const TRACE_CANVAS = '.review-chart[aria-label="功率、心率与踏频随时间"] canvas';
/** The trace chart as drawn: its canvas's pixels. */
const traceDrawing = (page) => page.locator(TRACE_CANVAS).evaluate((canvas) => canvas.toDataURL());

test('the ride in progress is shown live and refreshed while shown, and a chart out of view catches up', async () => {
  const sessionId = (await getJson(server.origin, '/api/sensors')).recording.sessionId;
  assert.equal((await postJson(server.origin, '/api/recording/start', { sessionId })).status, 200);
  // Trainer power pages every 250 ms, 200 W at 90 rpm, in two parts of 6 s; replayed time follows the events.
  const t0 = Date.now();
  const pages = (from, count) =>
    Array.from({ length: count }, (_, i) => ({
      type: 'packet',
      sensor: 'trainer',
      service: FEC_SERVICE,
      characteristic: FEC_DATA,
      data: 'A4094E0519005A0000C800006D',
      origin: 'notify',
      replayAt: t0 + (from + i) * 250,
    }));
  assert.equal((await postJson(server.origin, '/api/replay/ingest', { events: pages(0, 24) })).status, 204);
  await waitFor(async () => (await getJson(server.origin, '/api/sensors')).recording.hasData, {
    what: 'recorded rows',
  });

  const { page, context, problems } = await openReview({ width: 1440, height: 900 });
  const live = page.getByRole('button', { name: /进行中的骑行/ });
  await waitFor(async () => (await live.getAttribute('aria-pressed')) === 'true', { what: 'live ride chosen' });
  const duration = page.getByTestId('fig-durationS');
  await duration.waitFor();
  const first = await duration.textContent();
  assert.equal((await postJson(server.origin, '/api/replay/ingest', { events: pages(24, 24) })).status, 204);
  await waitFor(async () => (await duration.textContent()) !== first, { what: 'a refreshed live ride' });

  // The trace chart scrolled out of view while the ride grows by six more seconds (replayed time
  // moves only with the events, so the ride then holds still).
  const body = page.locator('.analytics-view .dialog-body');
  await body.evaluate((node) => node.scrollTo(0, node.scrollHeight));
  assert.equal((await postJson(server.origin, '/api/replay/ingest', { events: pages(48, 24) })).status, 204);
  const grown = (await getJson(server.origin, '/api/recordings/data')).rows.length;
  await duration.filter({ hasText: clock(grown) }).waitFor();
  // Back in view, it draws what a review opened on the whole ride draws.
  const fresh = await openReview({ width: 1440, height: 900 });
  await fresh.page
    .getByTestId('fig-durationS')
    .filter({ hasText: clock(grown) })
    .waitFor();
  const whole = await traceDrawing(fresh.page);
  await fresh.context.close();
  await body.evaluate((node) => node.scrollTo(0, 0));
  await waitFor(async () => (await traceDrawing(page)) === whole, { what: 'the trace chart caught up' });

  // Ended, the ride stops growing and waits for the save choice: still the ride in progress.
  assert.equal((await postJson(server.origin, '/api/recording/end', { sessionId })).status, 200);
  const rows = (await getJson(server.origin, '/api/recordings/data')).rows.length;
  await duration.filter({ hasText: clock(rows) }).waitFor();
  const result = await assertFiguresMatch(page, 'live');
  assert.ok(result.avgPower > 0);
  const exports = await page
    .getByRole('navigation', { name: '导出' })
    .locator('a')
    .evaluateAll((links) => links.map((a) => a.getAttribute('href')));
  assert.deepEqual(exports.slice(0, 3), [
    '/api/recordings/gpx?file=live',
    '/api/recordings/fit?file=live',
    `/api/recordings/download?file=${sessionId}.csv`,
  ]);
  await page.screenshot({ path: screenshotPath('review-live') });
  assert.deepEqual(problems, []);
  await context.close();
});
