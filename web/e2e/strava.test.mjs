// The Strava parts of the interface against the real program: an
// authorization that comes back with an outcome in the address, the rider's
// own API application stored and forgotten again; and, with the Strava
// documents of a connected athlete answered in the browser, the Strava route
// list with its import and the upload state of the ride in the cockpit.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { getJson, launchBrowser, openInterface, screenshotPath, startTorvi, tempDir, waitFor } from './support.mjs';

let dir;
let server;
let browser;

before(async () => {
  dir = tempDir();
  server = await startTorvi({ dataDir: join(dir.path, 'data') });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  dir?.remove();
});

test('a denied authorization shows its text in the Strava dialog and leaves the address', async () => {
  const { page, context, problems } = await openInterface(browser, server.origin, { path: '/?strava=denied' });
  const dialog = page.getByRole('dialog', { name: 'Strava' });
  await dialog.getByText('Strava 授权已取消，可以重新连接。').waitFor();
  assert.equal(new URL(page.url()).search, '');
  assert.equal(new URL(page.url()).pathname, '/');
  // Nothing is configured yet: connecting needs the rider's own application first.
  await dialog.getByText('请先填写你的 Strava API 应用').waitFor();
  assert.equal(await dialog.getByRole('button', { name: '连接 Strava' }).isDisabled(), true);
  await page.screenshot({ path: screenshotPath('strava-denied') });

  // A reload does not show the outcome again.
  await page.reload();
  await page.locator('.route-picker').waitFor();
  assert.equal(await page.getByRole('dialog').count(), 0);
  assert.deepEqual(problems, []);
  await context.close();
});

test('the own application is stored, then forgotten with the connection', async () => {
  const { page, context, problems } = await openInterface(browser, server.origin);
  await page.locator('.route-picker').click();
  const routes = page.getByRole('dialog', { name: '选路线' });
  await routes.getByText('连接 Strava 后可导入你在 Strava 上的路线。').waitFor();
  await routes.getByRole('button', { name: '连接 Strava' }).click();

  const dialog = page.getByRole('dialog', { name: 'Strava' });
  await dialog.getByLabel('Client ID').fill('12345');
  await dialog.getByLabel('Client Secret').fill('short');
  await dialog.getByRole('button', { name: '保存 API 应用' }).click();
  await dialog.getByText('请填写 Strava API 设置里的 Client ID 和 Client Secret。').waitFor();

  await dialog.getByLabel('Client Secret').fill('abcdef0123456789_secret');
  await dialog.getByRole('button', { name: '保存 API 应用' }).click();
  await dialog.getByText('已保存 Strava API 应用，可以连接了。').waitFor();
  assert.equal(await dialog.getByRole('button', { name: '连接 Strava' }).isDisabled(), false);
  assert.equal(await dialog.getByLabel('Client Secret').count(), 0);
  assert.equal((await getJson(server.origin, '/api/strava/status')).configured, true);
  await page.screenshot({ path: screenshotPath('strava-configured') });

  await dialog.getByRole('button', { name: '断开 Strava' }).click();
  await dialog.getByRole('button', { name: '确认断开？API 应用设置也会删除' }).click();
  await dialog.getByText('已断开 Strava。').waitFor();
  await dialog.getByLabel('Client ID').waitFor();
  const status = await getJson(server.origin, '/api/strava/status');
  assert.equal(status.configured, false);
  assert.equal(status.authorizationResult, 'disconnected');
  // The failed save answered 400 on purpose; that is the only console error.
  assert.deepEqual(
    problems.filter((problem) => !/status of 400/.test(problem)),
    [],
  );
  await context.close();
});

const CONNECTED = {
  activitiesCount: 0,
  activitiesSyncedAt: null,
  authorizationResult: 'upload-connected',
  authorizationVersion: 1,
  canReadActivities: false,
  canUpload: true,
  configured: true,
  connected: true,
  managedAvailable: false,
  privateRoutes: true,
  upload: { enabled: true, latest: null, storageError: false },
};

const CATALOG = {
  routes: [
    { id: '3001', name: '香山环线', distanceKm: 23.456, climbM: 412.4, updatedAt: '2024-05-01T06:30:00Z', summaryPolyline: null },
    { id: '3002', name: 'Strava 骑行路线', distanceKm: null, climbM: null, updatedAt: null, summaryPolyline: null },
  ],
  syncedAt: Date.UTC(2024, 4, 1, 8, 0),
};

test('a connected athlete imports a Strava route and sees the ride upload state', async () => {
  const { page, context, problems } = await openInterface(browser, server.origin);
  const json = (body) => ({ status: 200, contentType: 'application/json', body: JSON.stringify(body) });
  await page.route('**/api/strava/status', (route) => route.fulfill(json(CONNECTED)));
  await page.route('**/api/strava/routes', (route) => route.fulfill(json(CATALOG)));
  const imports = [];
  await page.route('**/api/strava/routes/import', async (route) => {
    imports.push(route.request().postDataJSON());
    const list = await getJson(server.origin, '/api/routes');
    const imported = { ...list.routes[0], id: 'strava-3001', name: '香山环线', source: 'strava', stravaRouteId: '3001' };
    return route.fulfill(json({ routeId: 'strava-3001', routes: [...list.routes, imported] }));
  });
  // The ride in progress as queued for upload, then being processed by Strava.
  let upload = { activity: null, id: 'x', message: null, needsAuthorization: false, state: 'queued' };
  await page.route('**/api/sensors', async (route) => {
    const reply = await route.fetch();
    const doc = await reply.json();
    doc.recording.stravaUpload = { ...upload, id: doc.recording.sessionId };
    return route.fulfill(json(doc));
  });

  const state = page.getByTestId('strava-upload-state');
  await state.filter({ hasText: '等待上传' }).waitFor();
  upload = { ...upload, state: 'processing' };
  await state.filter({ hasText: 'Strava 处理中' }).waitFor();

  await page.locator('.route-picker').click();
  const dialog = page.getByRole('dialog', { name: '选路线' });
  const catalog = dialog.getByRole('list', { name: 'Strava 上的路线' });
  await catalog.getByText('23.5 km · 爬升 412 m').waitFor();
  await page.screenshot({ path: screenshotPath('strava-routes') });
  await catalog.getByRole('listitem').filter({ hasText: '香山环线' }).getByRole('button', { name: '导入' }).click();
  await dialog.getByText('已导入，点按路线即可骑行。').waitFor();
  assert.deepEqual(imports, [{ id: '3001' }]);
  await dialog.getByText('已导入的 Strava 路线').waitFor();
  await catalog.getByRole('listitem').filter({ hasText: '香山环线' }).getByRole('button', { name: '重新导入' }).waitFor();

  // The Strava dialog of a connected athlete: upload settings, no form; the picture is hidden when it fails.
  await dialog.getByRole('button', { name: 'Strava 设置' }).click();
  const strava = page.getByRole('dialog', { name: 'Strava' });
  await strava.getByText('已连接 Strava').waitFor();
  await strava.getByText('选择“保存并上传到 Strava”的骑行会上传到 Strava。').waitFor();
  await waitFor(async () => (await strava.locator('.strava-avatar').count()) === 0, { what: 'the failed avatar to hide' });
  await page.screenshot({ path: screenshotPath('strava-connected') });
  // The avatar route answers 404 in a program without a picture: the one expected console error.
  assert.deepEqual(
    problems.filter((problem) => !/status of 404/.test(problem)),
    [],
  );
  await context.close();
});
