// A connected Strava athlete through the test build against the fake Strava:
// the ride waiting to be saved goes out with "保存并上传到 Strava" and the
// cockpit follows its upload to the activity; the route dialog lists the
// athlete's Strava routes and imports one from its streams; the Strava
// dialog shows the connection with its upload settings.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import {
  getJson,
  launchBrowser,
  openInterface,
  rideCsv,
  screenshotPath,
  startFakeStrava,
  startTorvi,
  stopAll,
  tempDir,
  TORVI_TEST_BUILD,
  waitFor,
} from './support.mjs';

const RIDE = 'session-2026-12-01_08-00-00';

let dir;
let fake;
let server;
let browser;

/** A connected athlete who granted uploads, with a token that needs no refresh. */
function storeConnection(dataDir) {
  const connection = {
    clientId: '12345',
    clientSecret: 'abcdefghijklmnop',
    athleteId: '12345',
    athleteProfile: null,
    accessToken: 'access-0',
    refreshToken: 'refresh-0',
    scopes: ['read', 'read_all', 'activity:write'],
    expiresAt: Math.floor(Date.now() / 1000) + 6 * 3600,
  };
  writeFileSync(join(dataDir, 'strava-connection.json'), `${JSON.stringify(connection)}\n`, { mode: 0o600 });
  // The upload opt-in that the authorization with uploads left.
  const ledger = { owner: '12345', enabledAt: Date.now() - 60_000, rides: {} };
  writeFileSync(join(dataDir, 'strava-uploads.json'), `${JSON.stringify(ledger)}\n`);
}

/** Two minutes of riding on a trainer, ended and waiting to be saved. */
function parkRide(dataDir) {
  const t0 = Date.UTC(2026, 11, 1, 8, 0, 0);
  const rows = Array.from({ length: 120 }, (_, i) => ({
    timestamp_ms: t0 + i * 1000,
    elapsed_s: i,
    power_w: 170 + (i % 9),
    cadence_rpm: 88,
    route_lat: (39.9 + i * 0.0001).toFixed(6),
    route_lon: 116.3,
    route_elev_m: 50,
    total_distance_km: (i * 0.011).toFixed(3),
    power_source: 'trainer',
  }));
  writeFileSync(join(dataDir, `${RIDE}.csv`), rideCsv(rows));
  writeFileSync(
    join(dataDir, 'pending-ride.json'),
    JSON.stringify({
      session_id: RIDE,
      route: 'jietaisi',
      started: t0,
      packets: 120,
      repeat_route: false,
      end_distance: null,
    }),
  );
}

before(async () => {
  dir = tempDir();
  fake = await startFakeStrava(dir.path);
  const dataDir = join(dir.path, 'data');
  mkdirSync(dataDir);
  storeConnection(dataDir);
  parkRide(dataDir);
  server = await startTorvi({ dataDir, binary: TORVI_TEST_BUILD, env: fake.environment });
  browser = await launchBrowser();
});

after(() => stopAll({ browser, server, fakes: [fake], dir }));

test('a ride saved for Strava shows its upload until the activity is synced', async () => {
  // Strava takes a moment to take the file, so the queued state shows; the first check finds the activity.
  await fake.script([
    { method: 'POST', path: '/api/v3/uploads', status: 201, delay_s: 2, json: { id: 987, activity_id: null } },
    { method: 'GET', path: '/api/v3/uploads/987', json: { id: 987, activity_id: 55501, status: 'ready' } },
  ]);
  const { page, context, problems } = await openInterface(browser, server.origin);
  const finish = page.getByRole('dialog', { name: '骑行已结束' });
  await finish.getByRole('button', { name: '仅保存本地' }).waitFor();
  await page.screenshot({ path: screenshotPath('strava-finish-choices') });
  await finish.getByRole('button', { name: '保存并上传到 Strava' }).click();

  const state = page.getByTestId('strava-upload-state');
  await state.filter({ hasText: '等待上传' }).waitFor();
  await page.screenshot({ path: screenshotPath('strava-upload-queued') });
  await state.filter({ hasText: '已同步' }).waitFor();
  await page.screenshot({ path: screenshotPath('strava-upload-synced') });
  assert.equal(await page.getByTestId('recording-state').innerText(), '已保存');

  const uploads = (await fake.requests()).filter((r) => r.method === 'POST' && r.path === '/api/v3/uploads');
  assert.equal(uploads.length, 1);
  assert.deepEqual(
    uploads[0].parts.map((part) => part.name),
    ['file', 'data_type', 'external_id', 'sport_type', 'description'],
  );
  assert.equal(uploads[0].parts[0].filename, `${RIDE}.gpx`);
  const latest = (await getJson(server.origin, '/api/strava/status')).upload.latest;
  assert.deepEqual(latest, { activity: '55501', id: RIDE, message: null, needsAuthorization: false, state: 'synced' });
  assert.deepEqual(problems, []);
  await context.close();
});

/** A straight 12 km route of 61 points climbing 30 m, as Strava's streams in object form. */
function routeStreams() {
  const n = 61;
  const index = Array.from({ length: n }, (_, i) => i);
  return {
    distance: { data: index.map((i) => i * 200) },
    latlng: { data: index.map((i) => [40.0 + i * 0.0018, 116.2]) },
    altitude: { data: index.map((i) => 60 + i * 0.5) },
  };
}

test("the athlete's Strava routes are listed and one is imported", async () => {
  const summary = {
    id: 3001,
    type: 1,
    name: '香山环线',
    distance: 23456,
    elevation_gain: 412.4,
    updated_at: '2026-05-01T06:30:00Z',
  };
  await fake.script([
    { path: '/api/v3/athletes/12345/routes', json: [summary, { id: 3002, type: 1, name: 'Strava 骑行路线' }] },
    { path: '/api/v3/routes/3001', json: summary },
    { path: '/api/v3/routes/3001/streams', json: routeStreams() },
  ]);
  const { page, context, problems } = await openInterface(browser, server.origin);
  await page.locator('.route-picker').click();
  const dialog = page.getByRole('dialog', { name: '选路线' });
  const catalog = dialog.getByRole('list', { name: 'Strava 上的路线' });
  await catalog.getByText('23.5 km · 爬升 412 m').waitFor();
  await catalog.getByRole('listitem').filter({ hasText: 'Strava 骑行路线' }).waitFor();
  await page.screenshot({ path: screenshotPath('strava-routes') });

  await catalog.getByRole('listitem').filter({ hasText: '香山环线' }).getByRole('button', { name: '导入' }).click();
  await dialog.getByText('已导入，点按路线即可骑行。').waitFor();
  await dialog.getByText('已导入的 Strava 路线').waitFor();
  await catalog
    .getByRole('listitem')
    .filter({ hasText: '香山环线' })
    .getByRole('button', { name: '重新导入' })
    .waitFor();
  const routes = await getJson(server.origin, '/api/routes');
  const imported = routes.routes.find((route) => route.id === 'strava-3001');
  assert.ok(imported, JSON.stringify(routes.routes.map((route) => route.id)));
  assert.equal(imported.name, '香山环线');
  const asked = (await fake.requests()).map((r) => r.path).filter((path) => path.startsWith('/api/v3/'));
  assert.deepEqual(asked.slice(-3), [
    '/api/v3/athletes/12345/routes',
    '/api/v3/routes/3001',
    '/api/v3/routes/3001/streams',
  ]);
  await page.screenshot({ path: screenshotPath('strava-route-imported') });

  // The Strava dialog of a connected athlete: upload settings, no form; the picture is hidden when it fails.
  await dialog.getByRole('button', { name: 'Strava 设置' }).click();
  const strava = page.getByRole('dialog', { name: 'Strava' });
  await strava.getByText('已连接 Strava').waitFor();
  await strava.getByText('选择“保存并上传到 Strava”的骑行会上传到 Strava。').waitFor();
  assert.equal(await strava.getByLabel('Client Secret').count(), 0);
  await waitFor(async () => (await strava.locator('.strava-avatar').count()) === 0, {
    what: 'the failed avatar to hide',
  });
  await page.screenshot({ path: screenshotPath('strava-connected') });
  // The fake has no picture, so the avatar route answers 502: the one expected console error.
  assert.deepEqual(
    problems.filter((problem) => !/status of 502/.test(problem)),
    [],
  );
  await context.close();
});

test('the Strava route list is asked for again after Strava failed, and not after it refused', async () => {
  // A program of its own, so that no route list of an earlier test is kept.
  const dataDir = join(dir.path, 'refused');
  mkdirSync(dataDir);
  storeConnection(dataDir);
  const program = await startTorvi({ dataDir, binary: TORVI_TEST_BUILD, env: fake.environment });
  try {
    const STRAVA_ROUTES = '/api/v3/athletes/12345/routes';
    const stravaAsked = async () => (await fake.requests()).filter((r) => r.path === STRAVA_ROUTES).length;
    const askedBefore = await stravaAsked();
    await fake.script([
      { path: STRAVA_ROUTES, status: 403 },
      { path: STRAVA_ROUTES, status: 503 },
      { path: STRAVA_ROUTES, json: [{ id: 3101, type: 1, name: '十三陵水库环线', distance: 41000 }] },
    ]);
    // The page's third read of the list waits until the failure before it has been seen.
    let reads = 0;
    let failureSeen;
    const seen = new Promise((resolve) => (failureSeen = resolve));
    const { page, context, problems } = await openInterface(browser, program.origin, {
      prepare: (context) =>
        context.route(
          (url) => url.pathname === '/api/strava/routes',
          async (route) => {
            reads += 1;
            if (reads === 3) await seen;
            await route.continue();
          },
        ),
    });
    const dialog = page.getByRole('dialog', { name: '选路线' });
    await page.locator('.route-picker').click();
    await dialog.getByRole('alert').filter({ hasText: 'Strava 拒绝访问，请检查权限。' }).waitFor();
    // Long enough for two retries of a failure: a refusal is not asked again.
    await page.waitForTimeout(2000);
    assert.equal(reads, 1);
    assert.equal(await stravaAsked(), askedBefore + 1);
    await page.screenshot({ path: screenshotPath('strava-routes-refused') });

    // Opened again, the list is asked for once more; Strava fails, and the list comes by itself.
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await page.locator('.route-picker').click();
    const failure = dialog.getByRole('alert').filter({ hasText: 'Strava 暂时无法完成请求，请稍后重试。' });
    await failure.waitFor();
    await page.screenshot({ path: screenshotPath('strava-routes-failed') });
    failureSeen();
    await dialog.getByRole('list', { name: 'Strava 上的路线' }).getByText('十三陵水库环线').waitFor();
    await failure.waitFor({ state: 'detached' });
    assert.equal(reads, 3);
    assert.equal(await stravaAsked(), askedBefore + 3);
    // The browser reports the refusal and the failure itself; nothing else may appear.
    assert.deepEqual(
      problems.filter((problem) => !/status of (403|502)/.test(problem)),
      [],
    );
    await context.close();
  } finally {
    await program.stop();
  }
});
