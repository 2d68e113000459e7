// Connecting Strava through the test build against the fake Strava. With the
// rider's own API application: the interface stores the application, asks
// for the authorization page and waits; Strava's return to this computer's
// callback (here opened in a second tab, as a browser coming back from
// Strava would) finishes it, and both tabs show the outcome and the athlete.
// Without one, the hosted authorization gives the page and a receipt. A
// refresh token that Strava later refuses turns the dialog's main action
// into a new authorization.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import {
  fakeBodyText,
  getJson,
  launchBrowser,
  openInterface,
  postJson,
  screenshotPath,
  startFakeStrava,
  startTorvi,
  stopAll,
  tempDir,
  tilePng,
  TORVI_TEST_BUILD,
} from './support.mjs';

const AVATAR_PATH = '/pictures/athletes/12345/medium.jpg';

let dir;
let fake;
let server;
let browser;

before(async () => {
  dir = tempDir();
  fake = await startFakeStrava(dir.path);
  server = await startTorvi({ dataDir: join(dir.path, 'data'), binary: TORVI_TEST_BUILD, env: fake.environment });
  browser = await launchBrowser();
});

after(() => stopAll({ browser, server, fakes: [fake], dir }));

test('an own application connects, and the waiting tab learns the outcome', async () => {
  await fake.script({
    method: 'GET',
    path: AVATAR_PATH,
    status: 200,
    headers: { 'Content-Type': 'image/png' },
    body: fakeBodyText(tilePng()),
  });
  const { page, context, problems } = await openInterface(browser, server.origin);
  await page.locator('.route-picker').click();
  await page.getByRole('dialog', { name: '选路线' }).getByRole('button', { name: '连接 Strava' }).click();
  const dialog = page.getByRole('dialog', { name: 'Strava' });
  // The test build has a hosted authorization too: the own application is the second way.
  await dialog.getByRole('button', { name: '设置自己的 API 应用' }).click();
  await dialog.getByLabel('Client ID').fill('4242');
  await dialog.getByLabel('Client Secret').fill('0123456789abcdef0123456789abcdef');
  await dialog.getByRole('button', { name: '保存 API 应用' }).click();
  await dialog.getByText('已保存 Strava API 应用，可以连接了。').waitFor();

  await dialog.getByRole('button', { name: '连接 Strava' }).click();
  const link = dialog.getByRole('link', { name: '前往 Strava 授权' });
  await link.waitFor();
  assert.equal(await link.getAttribute('target'), '_blank');
  const address = new URL(await link.getAttribute('href'));
  assert.equal(address.origin + address.pathname, 'https://www.strava.com/oauth/authorize');
  assert.equal(address.searchParams.get('client_id'), '4242');
  assert.match(address.searchParams.get('scope'), /^read,read_all,activity:write/);
  const redirect = new URL(address.searchParams.get('redirect_uri'));

  // Strava sends the browser back with a code and the granted scopes.
  const back = await context.newPage();
  const callback = new URL(redirect);
  callback.searchParams.set('state', address.searchParams.get('state'));
  callback.searchParams.set('code', 'code-from-strava');
  callback.searchParams.set('scope', address.searchParams.get('scope'));
  await back.goto(callback.href);
  const backDialog = back.getByRole('dialog', { name: 'Strava' });
  await backDialog.getByText('已连接 Strava，保存的骑行会上传到 Strava。').waitFor();
  assert.equal(new URL(back.url()).search, '');

  // The first tab polls the status and ends its wait with the same outcome.
  await dialog.getByText('已连接 Strava，保存的骑行会上传到 Strava。').waitFor();
  await dialog.getByTestId('strava-connection').filter({ hasText: '已连接 Strava' }).waitFor();
  assert.equal(await dialog.getByRole('link', { name: '前往 Strava 授权' }).count(), 0);
  const avatar = dialog.locator('.strava-avatar');
  await avatar.waitFor();
  await page.waitForFunction(() => document.querySelector('.strava-avatar')?.complete);
  assert.equal(await avatar.evaluate((img) => img.naturalWidth), 256);
  await page.screenshot({ path: screenshotPath('strava-connect') });

  const exchanges = (await fake.requests()).filter((r) => r.method === 'POST' && r.path === '/oauth/token');
  assert.equal(exchanges.length, 1);
  assert.equal(new URLSearchParams(exchanges[0].body).get('code'), 'code-from-strava');
  assert.deepEqual(problems, []);
  await context.close();
});

test('without an own application the hosted authorization connects', async () => {
  assert.equal((await postJson(server.origin, '/api/strava/disconnect', {})).status, 200);
  const { page, context, problems } = await openInterface(browser, server.origin);
  await page.locator('.route-picker').click();
  await page.getByRole('dialog', { name: '选路线' }).getByRole('button', { name: '连接 Strava' }).click();
  const dialog = page.getByRole('dialog', { name: 'Strava' });
  await dialog.getByTestId('strava-connection').filter({ hasText: '尚未连接 Strava' }).waitFor();
  assert.equal(await dialog.getByLabel('Client ID').count(), 0);
  await dialog.getByRole('button', { name: '连接 Strava' }).click();
  const link = dialog.getByRole('link', { name: '前往 Strava 授权' });
  await link.waitFor();
  // The fake broker's page address, as the program checked and answered it.
  assert.equal(await link.getAttribute('href'), 'https://www.strava.com/oauth/authorize?client_id=999');
  const session = (await fake.requests()).find((r) => r.path === '/strava/session');
  const { callback, state } = JSON.parse(session.body);

  const back = await context.newPage();
  await back.goto(`${callback}?state=${state}&receipt=receipt-1`);
  await back.getByRole('dialog', { name: 'Strava' }).getByText('已连接 Strava，保存的骑行会上传到 Strava。').waitFor();
  await dialog.getByText('已连接 Strava，保存的骑行会上传到 Strava。').waitFor();
  const status = await getJson(server.origin, '/api/strava/status');
  assert.equal(status.connected, true);
  assert.equal(status.canUpload, true);
  // The avatar host has no picture scripted this time: the program answers 502 and the picture hides.
  await dialog.getByTestId('strava-connection').filter({ hasText: '已连接 Strava' }).waitFor();
  await page.waitForFunction(() => document.querySelector('.strava-avatar') === null);
  assert.deepEqual(
    problems.filter((problem) => !/status of 502/.test(problem)),
    [],
  );
  await context.close();
});

test('a refresh token Strava refuses asks the rider to authorize again', async () => {
  assert.equal((await postJson(server.origin, '/api/strava/disconnect', {})).status, 200);
  const configured = await postJson(server.origin, '/api/strava/configure', {
    clientId: '4242',
    clientSecret: '0123456789abcdef0123456789abcdef',
  });
  assert.equal(configured.status, 200);
  const authorize = await postJson(server.origin, '/api/strava/authorize', { upload: true });
  assert.equal(authorize.status, 200);
  const address = new URL(authorize.body.url);
  // The code buys a token that is about to expire; Strava then refuses its refresh token.
  await fake.script([
    {
      method: 'POST',
      path: '/oauth/token',
      json: {
        access_token: 'short-lived',
        refresh_token: 'revoked',
        expires_at: Math.floor(Date.now() / 1000) + 30,
        athlete: { id: 12345 },
      },
    },
    { method: 'POST', path: '/oauth/token', status: 400, json: { error: 'invalid_grant' } },
  ]);
  const callback = new URL(address.searchParams.get('redirect_uri'));
  callback.searchParams.set('state', address.searchParams.get('state'));
  callback.searchParams.set('code', 'code-from-strava');
  callback.searchParams.set('scope', 'read,activity:write');
  const back = await fetch(callback, { redirect: 'manual' });
  assert.equal(back.headers.get('location'), '/?strava=upload-connected');

  // The route picker reads the Strava routes and learns that the authorization is gone.
  const { page, context, problems } = await openInterface(browser, server.origin);
  await page.locator('.route-picker').click();
  const picker = page.getByRole('dialog', { name: '选路线' });
  await picker.getByRole('button', { name: '重新授权 Strava' }).click();
  const dialog = page.getByRole('dialog', { name: 'Strava' });
  await dialog.getByTestId('strava-connection').filter({ hasText: 'Strava 授权已失效，请重新授权' }).waitFor();
  const action = dialog.getByRole('button', { name: '重新授权 Strava' });
  assert.match(await action.getAttribute('class'), /\bprimary\b/);
  assert.equal(await action.isEnabled(), true);
  // The uploads stay in view: a ride waiting for the new authorization shows there.
  await dialog
    .getByTestId('strava-upload-enabled')
    .filter({ hasText: 'Strava 授权已失效：重新授权后才能上传' })
    .waitFor();
  await page.screenshot({ path: screenshotPath('strava-reauthorize') });

  const status = await getJson(server.origin, '/api/strava/status');
  assert.equal(status.needsAuthorization, true);
  assert.equal(status.canUpload, false);
  const refreshes = (await fake.requests()).filter(
    (r) => r.path === '/oauth/token' && new URLSearchParams(r.body).get('grant_type') === 'refresh_token',
  );
  assert.equal(refreshes.length, 1, 'a refused refresh token is not tried again');
  assert.deepEqual(
    problems.filter((problem) => !/status of 401/.test(problem)),
    [],
  );
  await context.close();
});
