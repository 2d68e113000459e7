// A replayed ride through the interface: live figures and the recording state
// in the cockpit, then the ride ended and saved from the finish dialog.
import assert from 'node:assert/strict';
import { existsSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import {
  getJson,
  launchBrowser,
  openInterface,
  postJson,
  screenshotPath,
  startTorvi,
  stopAll,
  tempDir,
  waitFor,
} from './support.mjs';

const FEC_SERVICE = '6e40fec1-b5a3-f393-e0a9-e50e24dcca9e';
const FEC_DATA = '6e40fec2-b5a3-f393-e0a9-e50e24dcca9e';

/** Trainer power pages every 250 ms: 200 W at 90 rpm, 34 km/h. */
function trainerEvents(t0, count) {
  return Array.from({ length: count }, (_, i) => ({
    type: 'packet',
    sensor: 'trainer',
    service: FEC_SERVICE,
    characteristic: FEC_DATA,
    data: 'A4094E0519005A0000C800006D',
    origin: 'notify',
    replayAt: t0 + i * 250,
  }));
}

let dir;
let server;
let browser;

before(async () => {
  dir = tempDir();
  server = await startTorvi({ dataDir: dir.path, args: ['--replay-mode'] });
  browser = await launchBrowser();
});

after(() => stopAll({ browser, server, dir }));

test('a replayed ride shows in the cockpit and is saved from the finish dialog', async () => {
  const { page, problems } = await openInterface(browser, server.origin);
  await page.getByRole('status').filter({ hasText: '在线' }).waitFor();

  await page.getByRole('button', { name: '开始记录' }).click();
  await waitFor(async () => (await getJson(server.origin, '/api/sensors')).recording.armed, {
    what: 'armed recording',
  });

  const t0 = Date.now();
  const ingest = await postJson(server.origin, '/api/replay/ingest', { events: trainerEvents(t0, 41) });
  assert.equal(ingest.status, 204);

  await page.getByTestId('power').filter({ hasText: /^200$/ }).waitFor();
  await page.getByTestId('cadence').filter({ hasText: /^90$/ }).waitFor();
  await page.getByTestId('recording-state').filter({ hasText: '记录中' }).waitFor();
  assert.match(await page.locator('.cockpit').innerText(), /2\.86\s*W\/kg/); // 200 W / 70 kg
  await page.screenshot({ path: screenshotPath('replay-cockpit') });

  await page.getByRole('button', { name: '结束骑行' }).click();
  const dialog = page.getByRole('dialog', { name: '骑行已结束' });
  await dialog.waitFor();
  await dialog.getByRole('button', { name: '保存到本地' }).click();
  await dialog.waitFor({ state: 'detached' });
  await page.getByTestId('recording-state').filter({ hasText: '已保存' }).waitFor();

  const files = readdirSync(dir.path);
  const session = (await getJson(server.origin, '/api/sensors')).recording.sessionId;
  for (const ext of ['csv', 'jsonl', 'gpx'])
    assert.ok(existsSync(join(dir.path, `${session}.${ext}`)), `${ext} in ${files}`);
  assert.ok(!existsSync(join(dir.path, 'pending-ride.json')));
  assert.deepEqual(problems, []);
});
