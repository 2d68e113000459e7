// The fitness trends of the analytics view against the real program, with
// rides written into its data directory: the view loads the summary, the
// power-only filter and the window choice ask again, and the filter is kept
// in the browser; the ride review then takes CP and W′ from the summary's
// power model; a summary that answers too late arrives by itself; a
// connected athlete's Strava rides are synced from the fake Strava, the
// summary asked again and counts them. Screenshots at desktop and phone size.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import {
  getJson,
  launchBrowser,
  loadRideAnalysis,
  openInterface,
  screenshotPath,
  startFakeStrava,
  startTorvi,
  stopAll,
  tempDir,
  TORVI_TEST_BUILD,
  waitFor,
} from './support.mjs';

let dir;
let server;
let browser;
let rides; // the days ago of every ride written

const pad = (n) => String(n).padStart(2, '0');

/** The recorder's file name for a ride that started at `date` (local time). */
function sessionName(date) {
  return (
    `session-${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}_` +
    `${pad(date.getHours())}-${pad(date.getMinutes())}-${pad(date.getSeconds())}.csv`
  );
}

/** A ride CSV with the columns the summary reads; `watts(i)` null leaves power out. */
function rideCsv(start, seconds, watts, heart) {
  const lines = ['\uFEFFtimestamp_ms,power_w,heart_rate_bpm,total_distance_km,route_elev_m,route_id'];
  for (let i = 0; i < seconds; i += 1) {
    const w = watts(i);
    lines.push(
      `${start + i * 1000},${w === null ? '' : w.toFixed(0)},${heart(i).toFixed(0)},${(i * 0.0085).toFixed(3)},` +
        `${(100 + 30 * Math.sin(i / 400)).toFixed(1)},jietaisi`,
    );
  }
  return lines.join('\n') + '\n';
}

function writeRides(path) {
  const now = new Date();
  const days = [];
  for (let day = 1; day <= 120; day += 2) {
    if (day % 7 === 5) continue; // rest days
    const start = new Date(now.getFullYear(), now.getMonth(), now.getDate() - day, 7, 30, 0);
    const hard = day % 6 === 1;
    const form = 1 + (120 - day) / 600; // the rider gets a little fitter
    const watts = (i) =>
      hard && i % 600 < 240 && i > 600 ? 300 * form + (i % 37) : (175 + 25 * Math.sin(i / 300)) * form;
    const heart = (i) => 128 + 18 * Math.sin(i / 900) + (hard ? 10 : 0);
    writeFileSync(join(path, sessionName(start)), rideCsv(start.getTime(), hard ? 3000 : 3600, watts, heart));
    days.push(day);
  }
  // A ride with heart rate only: left out by the power-only filter.
  const hrOnly = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 2, 18, 0, 0);
  writeFileSync(
    join(path, sessionName(hrOnly)),
    rideCsv(
      hrOnly.getTime(),
      2400,
      () => null,
      () => 140,
    ),
  );
  days.push(2);
  return days;
}

before(async () => {
  dir = tempDir();
  writeFileSync(join(dir.path, 'profile.json'), JSON.stringify({ ftp: 250, weight: 70 }));
  rides = writeRides(dir.path);
  server = await startTorvi({ dataDir: dir.path });
  browser = await launchBrowser();
});

after(() => stopAll({ browser, server, dir }));

async function openTrends(page) {
  await page.getByRole('button', { name: '骑行分析' }).click();
  const dialog = page.getByRole('dialog', { name: '骑行分析' });
  await dialog.getByRole('tab', { name: '体能趋势' }).click();
  await dialog.getByRole('region', { name: '训练状态' }).waitFor();
  return dialog;
}

test('the fitness trends load, filter by power and keep the filter', async () => {
  const { page, context, problems } = await openInterface(browser, server.origin);
  const asked = [];
  page.on('request', (request) => {
    if (request.url().includes('/api/analytics/summary')) asked.push(new URL(request.url()).search);
  });
  const dialog = await openTrends(page);
  const counts = dialog.locator('.trend-counts');
  await counts.filter({ hasText: `本地 ${rides.length}` }).waitFor();
  assert.equal(await dialog.getByRole('img', { name: '体能管理曲线' }).locator('canvas').count(), 1);
  assert.equal(await dialog.getByRole('img', { name: '功率-时长曲线' }).locator('canvas').count(), 1);
  assert.equal(await dialog.getByRole('img', { name: '有氧效率趋势' }).locator('canvas').count(), 1);
  assert.match(await dialog.getByRole('region', { name: '功率曲线' }).innerText(), /CP 临界功率\s*\d+ W/);
  // The newest 20 and every other ride of the 90-day window.
  const inWindow = rides.filter((day) => day <= 89).length;
  assert.equal(await dialog.locator('.trend-table tbody tr').count(), Math.max(20, inWindow));
  await page.waitForTimeout(300); // let the charts draw before the picture
  await page.screenshot({ path: screenshotPath('trends-desktop') });
  await dialog.getByRole('region', { name: '功率曲线' }).scrollIntoViewIfNeeded();
  await page.screenshot({ path: screenshotPath('trends-desktop-power') });

  await dialog.getByRole('checkbox', { name: '仅含功率数据的骑行' }).check();
  await counts.filter({ hasText: '无功率已筛除 1' }).waitFor();
  await dialog.getByRole('radio', { name: '30 天' }).click();
  await waitFor(() => asked.length >= 3, { what: 'the 30-day summary' });
  const powered30 = rides.slice(0, -1).filter((day) => day <= 29).length;
  const rows = dialog.locator('.trend-table tbody tr');
  await waitFor(async () => (await rows.count()) === Math.max(20, powered30), { what: 'the 30-day rides' });
  assert.deepEqual(asked.slice(0, 3), ['?days=90&powerOnly=0', '?days=90&powerOnly=1', '?days=30&powerOnly=1']);
  assert.equal(await page.evaluate(() => localStorage.getItem('torvi.analytics.powerOnly')), '1');

  await page.reload();
  const again = await openTrends(page);
  assert.equal(await again.getByRole('checkbox', { name: '仅含功率数据的骑行' }).isChecked(), true);
  await again.locator('.trend-counts').filter({ hasText: '无功率已筛除 1' }).waitFor();
  assert.deepEqual(problems, []);
  await context.close();
});

test('the fitness trends fit a phone screen', async () => {
  const { page, context, problems } = await openInterface(browser, server.origin, {
    viewport: { width: 390, height: 844 },
  });
  const dialog = await openTrends(page);
  await dialog.getByRole('img', { name: '体能管理曲线' }).locator('canvas').waitFor();
  await page.waitForTimeout(300);
  await page.screenshot({ path: screenshotPath('trends-phone') });
  // Nothing wider than the screen: the table scrolls inside its card.
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 0, `page is ${overflow}px wider than the screen`);
  await dialog.getByRole('region', { name: '近期骑行' }).scrollIntoViewIfNeeded();
  await page.screenshot({ path: screenshotPath('trends-phone-rides') });
  assert.deepEqual(problems, []);
  await context.close();
});

test('a summary that answers too late arrives by itself, and its notice goes', async () => {
  // The page's own deadlines: the first summary is held until the page gives up on it, the
  // next ones until the failure has been seen (a busy machine may keep the page offline at
  // the first failure, which it then does not tell).
  const isSummary = (url) => url.pathname === '/api/analytics/summary';
  let summaries = 0;
  let failureSeen;
  const seen = new Promise((resolve) => (failureSeen = resolve));
  const { page, context, problems } = await openInterface(browser, server.origin, {
    deadlines: 'real',
    prepare: (context, page) =>
      context.route(isSummary, async (route) => {
        summaries += 1;
        if (summaries === 1) {
          // Settled either way, so that a page that never gives up fails on the wait below instead.
          await page.waitForEvent('requestfailed', (request) => isSummary(new URL(request.url()))).catch(() => {});
          return;
        }
        await seen;
        await route.continue();
      }),
  });
  await page.getByRole('button', { name: '骑行分析' }).click();
  const dialog = page.getByRole('dialog', { name: '骑行分析' });
  await dialog.getByRole('tab', { name: '体能趋势' }).click();
  const failure = dialog.getByRole('alert').filter({ hasText: '体能趋势加载失败。' });
  await failure.waitFor();
  await page.screenshot({ path: screenshotPath('trends-late-summary') });
  failureSeen();
  await dialog
    .locator('.trend-counts')
    .filter({ hasText: `本地 ${rides.length}` })
    .waitFor();
  await failure.waitFor({ state: 'detached' });
  assert.ok(summaries >= 2);
  await page.screenshot({ path: screenshotPath('trends-late-summary-arrived') });
  assert.deepEqual(problems, []);
  await context.close();
});

test('once the trends have loaded the power model, the ride review takes CP and W′ from it', async () => {
  const analysis = await loadRideAnalysis();
  const profile = await getJson(server.origin, '/api/profile');
  const { model } = (await getJson(server.origin, '/api/analytics/summary?days=90&powerOnly=0')).powerProfile;
  const now = new Date();
  const hardRide = sessionName(new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1, 7, 30, 0));
  const doc = await getJson(server.origin, `/api/recordings/data?file=${hardRide}`);
  const before = analysis.analyzeRide(doc.rows, doc.rrIntervals, profile);
  const after = analysis.analyzeRide(doc.rows, doc.rrIntervals, profile, model);
  // Without the model, CP is 1.02 × FTP and W′ 15 000 J: the rides must give another model.
  assert.notEqual(model.cp, Math.round(1.02 * profile.ftp));
  const wBalanceDrops = (result) => result.intervals.map((interval) => `${interval.wBalDropPct}%`);
  assert.notDeepEqual(wBalanceDrops(after), wBalanceDrops(before));

  const { page, context, problems } = await openInterface(browser, server.origin);
  await page.getByRole('button', { name: '骑行分析' }).click();
  const dialog = page.getByRole('dialog', { name: '骑行分析' });
  // The intervals table's last column: how much of W′ each interval used.
  const shownWBalance = async (expected) => {
    await dialog.getByRole('button', { name: rideTitle(hardRide) }).click();
    const drops = () => dialog.locator('.intervals tbody td:last-child').allTextContents();
    const want = wBalanceDrops(expected);
    await waitFor(async () => JSON.stringify(await drops()) === JSON.stringify(want), { what: `W′ used ${want}` });
    assert.equal(await dialog.getByTestId('fig-wBalMinPct').textContent(), String(expected.wBalMinPct));
  };
  await shownWBalance(before);
  await dialog.getByRole('tab', { name: '体能趋势' }).click();
  await dialog.getByRole('region', { name: '训练状态' }).waitFor();
  await dialog.getByRole('tab', { name: '单次复盘' }).click();
  await shownWBalance(after);
  assert.deepEqual(problems, []);
  await context.close();
});

/** "2026-05-04 07:30": how the review lists a session. */
const rideTitle = (name) => name.replace(/^session-(\d{4}-\d\d-\d\d)_(\d\d)-(\d\d)-\d\d\.csv$/, '$1 $2:$3');

/** Strava's list of an athlete's activities: two rides, one of them the local ride again, a run. */
function stravaActivities(localStart) {
  const daysAgo = (n) => new Date(Date.now() - n * 86_400_000).toISOString().replace(/\.\d+Z$/, 'Z');
  const ride = (id, sport, start) => ({
    id,
    name: `ride ${id}`,
    sport_type: sport,
    start_date: start,
    moving_time: 3600,
    elapsed_time: 3700,
    distance: 30123.4,
    average_watts: 190,
    weighted_average_watts: 200,
    device_watts: true,
  });
  return [
    ride(9001, 'Ride', daysAgo(3)),
    ride(9002, 'VirtualRide', daysAgo(5)),
    // Uploaded from elsewhere a minute after the local ride began: counted once.
    ride(9003, 'Ride', new Date(localStart + 60_000).toISOString().replace(/\.\d+Z$/, 'Z')),
    ride(9004, 'Run', daysAgo(4)),
  ];
}

test("a connected athlete's Strava rides sync when the trends open, again after Strava failed, and count in the trends", async () => {
  // A program of its own, in the test build against the fake Strava, with one local ride.
  const own = tempDir();
  const fake = await startFakeStrava(own.path);
  const dataDir = join(own.path, 'data');
  mkdirSync(dataDir);
  const now = new Date();
  const localStart = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 2, 7, 30, 0);
  writeFileSync(
    join(dataDir, sessionName(localStart)),
    rideCsv(
      localStart.getTime(),
      3600,
      () => 180,
      () => 130,
    ),
  );
  const connection = {
    clientId: '12345',
    clientSecret: 'abcdefghijklmnop',
    athleteId: '12345',
    athleteProfile: null,
    accessToken: 'access-0',
    refreshToken: 'refresh-0',
    scopes: ['read', 'activity:read_all'],
    expiresAt: Math.floor(Date.now() / 1000) + 6 * 3600,
  };
  writeFileSync(join(dataDir, 'strava-connection.json'), `${JSON.stringify(connection)}\n`, { mode: 0o600 });
  await fake.script([
    { path: '/api/v3/athlete/activities', status: 500 },
    { path: '/api/v3/athlete/activities', json: stravaActivities(localStart.getTime()) },
  ]);
  const program = await startTorvi({ dataDir, binary: TORVI_TEST_BUILD, env: fake.environment });
  try {
    // The second sync waits until the first one's failure has been seen.
    let syncRequests = 0;
    let failureSeen;
    const seen = new Promise((resolve) => (failureSeen = resolve));
    const { page, context, problems } = await openInterface(browser, program.origin, {
      prepare: (context) =>
        context.route(
          (url) => url.pathname === '/api/strava/activities',
          async (route) => {
            syncRequests += 1;
            if (syncRequests === 2) await seen;
            await route.continue();
          },
        ),
    });
    let summaries = 0;
    const syncs = [];
    page.on('request', (request) => {
      const url = new URL(request.url());
      if (url.pathname === '/api/analytics/summary') summaries += 1;
      if (url.pathname === '/api/strava/activities') syncs.push(url.search);
    });

    const dialog = await openTrends(page);
    // Opening syncs without refresh; Strava fails, and the sync is asked again by itself.
    await dialog.getByRole('alert').filter({ hasText: 'Strava 暂时无法完成请求，请稍后重试。' }).waitFor();
    await page.screenshot({ path: screenshotPath('trends-strava-sync-failed') });
    failureSeen();
    // The three rides fetched have the summary asked again.
    await dialog.getByText(/^已同步 3 次 Strava 骑行 · /).waitFor();
    assert.equal(await dialog.getByRole('alert').count(), 0);
    const counts = dialog.locator('.trend-counts');
    await counts.filter({ hasText: '本地 1 · Strava 2 · 去重 1' }).waitFor();
    assert.equal(summaries, 2);

    // Asked again within 15 s, the program answers from the sync it has: Strava is not asked again.
    await dialog.getByRole('button', { name: '同步 Strava' }).click();
    await waitFor(() => summaries === 3, { what: 'the summary after the refresh' });
    assert.deepEqual(syncs, ['', '', '?refresh=1']);
    const asked = (await fake.requests()).filter((r) => r.path === '/api/v3/athlete/activities');
    assert.equal(asked.length, 2);
    assert.match(asked[1].query, /^after=\d+&per_page=100&page=1$/);
    await page.screenshot({ path: screenshotPath('trends-strava-sync') });
    // The browser reports the failed sync's 502 itself; nothing else may appear.
    assert.deepEqual(
      problems.filter((p) => !/status of 502/.test(p)),
      [],
    );
    await context.close();
  } finally {
    await program.stop();
    fake.stop();
    own.remove();
  }
});
