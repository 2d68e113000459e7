// When things go wrong during a ride, on a desktop and a phone screen: a
// refusal that stays until the rider acts and keeps clear of the phone's
// panel switch, figures marked stale and the actions that need the program
// disabled with the reason while it is away, and what became of the ride
// that was open when it went: saved by a clean stop, told on a page opened
// after a kill and a restart, and named by its file when it cannot be read.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import {
  DESKTOP,
  PHONE,
  connectTrainer,
  goOffline,
  liveState,
  openBoth,
  restartMidRide,
  showPanel,
  startRig,
  stopRig,
} from './riding.mjs';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  isFailedPoll,
  openInterface,
  rideCsv,
  screenshotPath,
  startTorvi,
  stopAll,
  tempDir,
  waitFor,
} from './support.mjs';

let rig;
let server;
let browser;

before(async () => {
  rig = await startRig();
  ({ server, browser } = rig);
});

after(() => stopRig(rig));

const sensors = () => liveState(server.origin);

test('figures go stale while the program is away, and the ride it saved is accounted for', async () => {
  await connectTrainer(server.origin);
  const { desk, phone } = await openBoth(browser, server.origin);
  await desk.page.getByRole('button', { name: '开始记录' }).click();
  await waitFor(async () => (await sensors()).recording.activeSeconds >= 2, { what: 'recorded seconds' });
  await desk.page.getByTestId('recording-state').filter({ hasText: '记录中' }).waitFor();
  // Both screens have seen recorded seconds before the program goes.
  await phone.page
    .getByTestId('cockpit-elapsed')
    .filter({ hasText: /^0:0[1-9]|^0:[1-5]\d/ })
    .waitFor();
  const ride = (await sensors()).recording;

  // Stale from the first poll that fails: the next poll is sent only once
  // the failed one has been handled.
  const isPoll = (request) => new URL(request.url()).pathname === '/api/sensors';
  const failedPolls = [desk, phone].map(({ page }) => page.waitForEvent('requestfailed', isPoll));
  await goOffline(rig);
  for (const [i, { page }] of [desk, phone].entries()) {
    await failedPolls[i];
    await page.waitForRequest(isPoll);
    assert.equal(await page.getByTestId('stale-badge').count(), 1);
    assert.equal(await page.locator('.stage[data-stale]').count(), 1);
  }
  // Nothing that needs the program invites a press: each such control is disabled and says why.
  await showPanel(phone, '训练');
  for (const { page } of [desk, phone]) {
    await page.getByTestId('workout-state').filter({ hasText: '离线' }).waitFor();
    assert.equal(await page.getByText('点「开始训练」开始').count(), 0);
    for (const name of ['开始训练', '结束骑行']) {
      const button = page.getByRole('button', { name, exact: true });
      assert.equal(await button.isDisabled(), true, `${name} offline`);
    }
    assert.match(await page.getByTestId('recording-offline').innerText(), /离线.*恢复连接后/);
  }
  await showPanel(phone, '数据');
  // The last figures stay readable but greyed, and the recording does not claim to be live.
  const power = desk.page.getByTestId('power');
  assert.equal(await power.innerText(), '200');
  assert.ok(Number(await power.evaluate((node) => getComputedStyle(node).opacity)) <= 0.6);
  await desk.page.getByTestId('recording-state').filter({ hasText: '未更新' }).waitFor();
  await desk.page.screenshot({ path: screenshotPath('ride-flow-offline') });
  await phone.page.screenshot({ path: screenshotPath('ride-flow-phone-offline') });

  await server.start();
  for (const { page } of [desk, phone]) {
    await page.getByTestId('stale-badge').waitFor({ state: 'detached' });
    assert.equal(await page.locator('.stage[data-stale]').count(), 0);
  }
  // The outage no longer blocks a start (the restarted program has yet to connect the trainer).
  await desk.page.locator('#start-blocked').filter({ hasText: '离线' }).waitFor({ state: 'detached' });
  // The ride that was open was saved as the program stopped cleanly: no note calls it interrupted,
  // and it waits in the ride analysis.
  assert.equal((await sensors()).interruptedRide, null);
  assert.equal(await desk.page.getByTestId('interrupted-ride').count(), 0);
  await desk.page.screenshot({ path: screenshotPath('ride-flow-after-restart') });
  await desk.page.getByRole('button', { name: '骑行分析' }).click();
  await desk.page
    .locator('.ride-choice')
    .filter({ hasText: ride.sessionId.slice(8, 18) })
    .first()
    .waitFor();
  assert.deepEqual(
    [...desk.problems, ...phone.problems].filter((p) => !isFailedPoll(p)),
    [],
  );
  await desk.context.close();
  await phone.context.close();
});

test('a page opened after the program was killed mid-ride says what became of the ride', async () => {
  const ride = await restartMidRide(rig);
  const desk = await openInterface(browser, server.origin, { viewport: DESKTOP });
  const phone = await openInterface(browser, server.origin, { viewport: PHONE });

  // Fresh pages, no memory of the ride: the server tells them.
  const note = desk.page.getByTestId('interrupted-ride');
  await note.filter({ hasText: '已保存在本机' }).waitFor();
  assert.match(await note.innerText(), /程序重启前进行中的骑行（\d\d:\d\d 开始、时长 0:0\d）[\s\S]*骑行分析/);
  // Every device the ride used is offered again, the strap too.
  await desk.page.locator('.cockpit .hint').filter({ hasText: '未连接骑行台、心率带 · 点此连接' }).waitFor();
  await desk.page.screenshot({ path: screenshotPath('ride-restart-note') });

  // The phone shows its figures first; a line there leads to the note.
  await showPanel(phone, '数据');
  await phone.page.getByRole('button', { name: '程序重启前的骑行已保存在本机 · 点此查看' }).click();
  await phone.page.getByTestId('interrupted-ride').waitFor();
  await phone.page.screenshot({ path: screenshotPath('ride-restart-phone-note') });

  // Dismissed here, it stays dismissed on a page opened later in this browser.
  await note.getByRole('button', { name: '知道了' }).click();
  await note.waitFor({ state: 'detached' });
  const again = await desk.context.newPage();
  await again.goto(server.origin);
  await again.getByTestId('recording-state').waitFor();
  await again.waitForResponse((r) => r.url().endsWith('/api/sensors'));
  assert.equal(await again.getByTestId('interrupted-ride').count(), 0);

  // The next ride ends it everywhere.
  await phone.page.getByRole('button', { name: '开始记录' }).click();
  await phone.page.getByTestId('interrupted-ride').waitFor({ state: 'detached' });
  assert.equal((await sensors()).interruptedRide, null);
  assert.notEqual((await sensors()).recording.sessionId, ride);
  assert.deepEqual([...desk.problems, ...phone.problems], []);
  await desk.context.close();
  await phone.context.close();
});

test('a parked ride whose file cannot be read is named, on the desktop and the phone', async () => {
  const dir = tempDir('torvi-e2e-unreadable-ride-');
  const dataDir = join(dir.path, 'data');
  mkdirSync(dataDir);
  const session = 'session-2025-03-01_08-15-30';
  const csv = Buffer.from(rideCsv([{ timestamp_ms: 1740788130000, power_w: 200 }]));
  csv[3] = 0xff; // the header's first byte after the byte-order mark: not UTF-8
  writeFileSync(join(dataDir, `${session}.csv`), csv);
  writeFileSync(
    join(dataDir, 'pending-ride.json'),
    JSON.stringify({ session_id: session, route: 'jietaisi', started: 1740788130000, packets: 0, repeat_route: false }),
  );
  const other = await startTorvi({ dataDir });
  try {
    const desk = await openInterface(browser, other.origin, { viewport: DESKTOP });
    const note = desk.page.getByTestId('interrupted-ride');
    await note.filter({ hasText: '无法读取' }).waitFor();
    assert.ok((await note.innerText()).includes(join(dataDir, `${session}.csv`)));
    await desk.page.screenshot({ path: screenshotPath('ride-unreadable-note') });
    const phone = await openInterface(browser, other.origin, { viewport: PHONE });
    await showPanel(phone, '数据');
    await phone.page.getByRole('button', { name: '程序重启前的骑行无法读取 · 点此查看' }).click();
    await phone.page.getByTestId('interrupted-ride').filter({ hasText: '无法读取' }).waitFor();
    await phone.page.screenshot({ path: screenshotPath('ride-unreadable-phone-note') });
    await note.getByRole('button', { name: '知道了' }).click();
    await note.waitFor({ state: 'detached' });
    assert.deepEqual([...desk.problems, ...phone.problems], []);
    await desk.context.close();
    await phone.context.close();
  } finally {
    await stopAll({ server: other, dir });
  }
});

test('a refusal stays until the rider acts, and never covers the phone’s panel switch', async () => {
  // The ride begun after the restart is being recorded, so the program refuses another route.
  assert.equal((await sensors()).recording.armed, true);
  const phone = await openInterface(browser, server.origin, { viewport: PHONE });
  await phone.page.locator('.route-picker').click();
  const routes = phone.page.getByRole('dialog', { name: '选路线' });
  await routes.getByRole('button', { name: /妙峰山正爬/ }).click();
  const alert = phone.page.getByRole('alert').filter({ hasText: '请先结束本次记录并选择保存方式' });
  await alert.waitFor();
  await routes.getByRole('button', { name: '关闭' }).click();

  // Ten more answers of the live state (longer than a notice used to last) change nothing it describes.
  for (let i = 0; i < 10; i += 1) await phone.page.waitForResponse((r) => r.url().endsWith('/api/sensors'));
  assert.equal(await alert.isVisible(), true);
  const notice = await alert.boundingBox();
  const tabs = await phone.page.locator('.compact-switch').boundingBox();
  assert.ok(
    notice.y >= tabs.y + tabs.height || notice.y + notice.height <= tabs.y,
    'the notice covers the panel switch',
  );
  await phone.page.screenshot({ path: screenshotPath('ride-flow-phone-notice') });

  await alert.getByRole('button', { name: '知道了' }).click();
  await alert.waitFor({ state: 'detached' });
  await phone.context.close();
});
