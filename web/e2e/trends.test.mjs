// The fitness trends of the analytics view against the real program, with
// rides written into its data directory: the view loads the summary, the
// power-only filter and the window choice ask again, and the filter is kept
// in the browser; a connected athlete's Strava rides are synced (answered in
// the browser) and the summary asked again. Screenshots at desktop and phone size.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, openInterface, screenshotPath, startTorvi, tempDir, waitFor } from './support.mjs';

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
  writeFileSync(join(path, sessionName(hrOnly)), rideCsv(hrOnly.getTime(), 2400, () => null, () => 140));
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

after(async () => {
  await browser?.close();
  await server?.stop();
  dir?.remove();
});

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

test('a connected athlete\'s Strava rides sync when the trends open and on request', async () => {
  const { page, context, problems } = await openInterface(browser, server.origin);
  const json = (body) => ({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });
  let summaries = 0;
  await page.route('**/api/analytics/summary?*', async (route) => {
    summaries += 1;
    const doc = await (await route.fetch()).json();
    doc.strava = { connected: true, canReadActivities: true, syncedAt: null };
    return route.fulfill(json(doc));
  });
  const syncs = [];
  const syncedAt = new Date(2024, 4, 1, 8, 3).getTime();
  await page.route('**/api/strava/activities*', (route) => {
    const search = new URL(route.request().url()).search;
    syncs.push(search);
    return route.fulfill(json({ cached: false, count: syncs.length + 2, syncedAt }));
  });

  const dialog = await openTrends(page);
  // Opening asks for a sync without refresh; it fetched, so the summary is asked again.
  await dialog.getByText('已同步 3 次 Strava 骑行 · 5/1 08:03').waitFor();
  await waitFor(() => summaries === 2, { what: 'the summary after the sync' });
  await dialog.getByRole('button', { name: '同步 Strava' }).click();
  await dialog.getByText('已同步 4 次 Strava 骑行 · 5/1 08:03').waitFor();
  await waitFor(() => summaries === 3, { what: 'the summary after the refresh' });
  assert.deepEqual(syncs, ['', '?refresh=1']);
  await page.screenshot({ path: screenshotPath('trends-strava-sync') });
  assert.deepEqual(problems, []);
  await context.close();
});
