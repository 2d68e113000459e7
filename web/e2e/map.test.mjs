// The route map, the elevation dock and the route dialog in Chromium against
// the real program: tiles answered by the test (it never reaches the network),
// GPX uploads refused or sent by size, route switches, and screenshots at
// desktop and phone size.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, openInterface, screenshotPath, startTorvi, stopAll, tempDir } from './support.mjs';

const DESKTOP = { width: 1440, height: 900 };
const PHONE = { width: 390, height: 844 };
const FILE_TOO_LARGE = 'GPX 文件过大（最大支持 7.5 MB）。';

let dir;
let server;
let browser;

before(async () => {
  dir = tempDir();
  server = await startTorvi({ dataDir: join(dir.path, 'data') });
  browser = await launchBrowser();
});

after(() => stopAll({ browser, server, dir }));

// A valid GPX track of about `bytes` bytes: points 1.1 m apart heading north-east.
function gpxOfSize(bytes, name) {
  const head = `<?xml version="1.0" encoding="UTF-8"?>\n<gpx version="1.1" creator="e2e" xmlns="http://www.topografix.com/GPX/1/1">\n<trk><name>${name}</name><trkseg>\n`;
  const tail = '</trkseg></trk>\n</gpx>\n';
  const lines = [];
  let size = head.length + tail.length;
  for (let i = 0; size < bytes; i++) {
    const line = `<trkpt lat="${(39.9 + i * 1e-5).toFixed(6)}" lon="${(116.3 + i * 4e-6).toFixed(6)}"><ele>${(100 + (i % 5000) * 0.02).toFixed(1)}</ele></trkpt>\n`;
    lines.push(line);
    size += line.length;
  }
  return Buffer.from(head + lines.join('') + tail, 'utf8');
}

// The track's casing and line have their points, the start and finish circles
// are drawn, and the rider's mark stands on the map with its pointer.
async function trackDrawn(page) {
  await page.waitForFunction(() => {
    const paths = [...document.querySelectorAll('.route-map .leaflet-overlay-pane path')];
    const lines = paths.filter((p) => (p.getAttribute('d') ?? '').split('L').length > 20);
    const circles = paths.filter((p) => /a\d/.test(p.getAttribute('d') ?? ''));
    const rider = document.querySelector('.route-map .rider-mark');
    return (
      lines.length >= 2 && circles.length >= 2 && rider?.style.opacity === '1' && !!rider.querySelector('.has-heading')
    );
  });
}

async function openRouteDialog(page) {
  await page.locator('.route-picker').click();
  const dialog = page.getByRole('dialog', { name: '选路线' });
  await dialog.getByText('内置路线').waitFor();
  return dialog;
}

test('the map draws the route and the rider over tiles, sends the origin to the tile service, and every control works without an error', async () => {
  const { page, context, problems, tileReferers } = await openInterface(browser, server.origin, {
    viewport: DESKTOP,
    path: '/?map=1',
  });
  await page.locator('.route-map .leaflet-tile-loaded').first().waitFor();
  await trackDrawn(page);
  assert.ok(tileReferers.length > 0);
  assert.ok(
    tileReferers.every((r) => r === `${server.origin}/`),
    `tile requests carry the page's origin as referrer: ${[...new Set(tileReferers)]}`,
  );
  await page.locator('.elevation-dock canvas').first().waitFor();

  const button = (name) => page.locator('.route-map').getByRole('button', { name, exact: true });
  for (const name of ['全程', '北', '地图跟随骑手', '放大地图', '缩小地图']) await button(name).click();
  assert.equal(await page.locator('.route-map.is-turned').count(), 1, 'heading up turns the map');
  await page.waitForTimeout(800);
  await page.screenshot({ path: screenshotPath('map-heading-up') });
  await button('车头').click();
  assert.equal(await page.locator('.route-map.is-turned').count(), 0);
  await button('全屏').click();
  await button('退出').click();
  await button('地图跟随骑手').click();
  await page.waitForTimeout(800); // let the follow animation settle for the picture
  await page.screenshot({ path: screenshotPath('map-desktop') });
  assert.deepEqual(problems, []);
  await context.close();
});

test('without tiles the track and the rider still draw on a plain background', async () => {
  const { page, context } = await openInterface(browser, server.origin, { viewport: DESKTOP, tiles: false });
  await trackDrawn(page);
  assert.equal(await page.locator('.route-map .leaflet-tile-loaded').count(), 0);
  await page.screenshot({ path: screenshotPath('map-without-tiles') });
  await context.close();
});

test('GPX upload: 8 MB is refused in the browser without a request, 7 MB is sent, listed and can be deleted', async () => {
  const { page, context, problems } = await openInterface(browser, server.origin, { viewport: DESKTOP });
  const imports = [];
  page.on('request', (request) => {
    if (new URL(request.url()).pathname === '/api/routes/import-gpx') imports.push(request);
  });
  const dialog = await openRouteDialog(page);
  const fileInput = dialog.locator('input[type=file]');

  const large = gpxOfSize(8_000_000, 'E2E 八兆');
  await fileInput.setInputFiles({ name: 'eight.gpx', mimeType: 'application/gpx+xml', buffer: large });
  await dialog.getByText(FILE_TOO_LARGE).waitFor();
  assert.equal(imports.length, 0, 'no request for a file over 7.5 MB');

  const seven = gpxOfSize(7_000_000, 'E2E 七兆');
  assert.ok(seven.length >= 7_000_000 && seven.length <= 7_500_000);
  const sent = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/routes/import-gpx');
  await fileInput.setInputFiles({ name: 'seven.gpx', mimeType: 'application/gpx+xml', buffer: seven });
  const request = await sent;
  assert.deepEqual(Object.keys(JSON.parse(request.postData())), ['filename', 'gpx']);
  assert.equal((await request.response()).status(), 200);
  const imported = dialog.locator('.route-item', { hasText: 'E2E 七兆' });
  await imported.waitFor();
  await page.screenshot({ path: screenshotPath('route-dialog-desktop') });

  await imported.getByRole('button', { name: '删除' }).click();
  await imported.getByRole('button', { name: '确认删除' }).click();
  await imported.waitFor({ state: 'detached' });
  assert.deepEqual(problems, []);
  await context.close();
});

test('picking a route: a failed switch shows its fallback text, a good one closes the dialog and loads the route', async () => {
  const { page, context, problems } = await openInterface(browser, server.origin, { viewport: DESKTOP });
  const dialog = await openRouteDialog(page);
  const target = dialog.locator('.route-item', { hasText: '妙峰山正爬' }).locator('.route-choose');

  const refuse = (route) => route.fulfill({ status: 500, body: '' });
  await page.route('**/api/routes/select', refuse);
  await target.click();
  await page.getByText('切换路线失败').waitFor();
  await page.unroute('**/api/routes/select', refuse);

  const detail = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/routes/miaofengshan');
  await target.click();
  await dialog.waitFor({ state: 'detached' });
  assert.equal((await detail).status(), 200);
  await page.locator('.route-picker', { hasText: '妙峰山正爬' }).waitFor();
  // The refused switch's 500 is the one console error the browser itself logs.
  assert.deepEqual(
    problems.filter((p) => !p.includes('500')),
    [],
  );
  await context.close();
});

test('phone size: the map, the dock and the route dialog fit the screen', async () => {
  const { page, context, problems } = await openInterface(browser, server.origin, { viewport: PHONE });
  await page.locator('.route-map .leaflet-tile-loaded').first().waitFor();
  // A phone shows one panel at a time; the map choice brings the elevation dock.
  await page.getByRole('radio', { name: '地图' }).click();
  await page.locator('.elevation-dock canvas').first().waitFor();
  await page.waitForTimeout(800);
  await page.screenshot({ path: screenshotPath('map-phone') });
  await openRouteDialog(page);
  await page.screenshot({ path: screenshotPath('route-dialog-phone') });
  assert.deepEqual(problems, []);
  await context.close();
});
