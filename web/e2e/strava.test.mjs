// The Strava parts of the interface against the real program: an
// authorization that comes back with an outcome in the address, and the
// rider's own API application stored and forgotten again. A connected
// athlete's routes, imports and uploads: strava_rides.test.mjs.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { getJson, launchBrowser, openInterface, screenshotPath, startTorvi, stopAll, tempDir } from './support.mjs';

let dir;
let server;
let browser;

before(async () => {
  dir = tempDir();
  server = await startTorvi({ dataDir: join(dir.path, 'data') });
  browser = await launchBrowser();
});

after(() => stopAll({ browser, server, dir }));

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

  // Nothing is connected yet, so the button says what it removes.
  await dialog.getByTestId('strava-connection').filter({ hasText: '尚未连接 Strava' }).waitFor();
  assert.equal(await dialog.getByRole('button', { name: '断开 Strava' }).count(), 0);
  await dialog.getByRole('button', { name: '删除 API 应用设置' }).click();
  await dialog.getByRole('button', { name: '确认删除 API 应用设置？' }).click();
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
