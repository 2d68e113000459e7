// When things go wrong during a ride, on a desktop and a phone screen: a
// refusal that stays until the rider acts and covers none of the phone's
// controls, figures marked stale and every control that needs the program
// disabled with the reason while it is away (in the dialogs too, with no
// device shown as connected), and what became of the ride that was open
// when it went: saved by a clean stop, told on a page opened after a kill
// and a restart, named by its file when it cannot be read, and told beside
// every other ride the start found; and a save lost as the program was killed,
// told as such beside the ride restored for saving; a start the disk refused,
// drawn as the failure it is.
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
  startWorkout,
  stopRig,
  workoutCommand,
} from './riding.mjs';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  isFailedPoll,
  openInterface,
  postJson,
  rideCsv,
  screenshotPath,
  startTorvi,
  stopAll,
  tempDir,
  waitFor,
} from './support.mjs';
import { checkControlsUncovered } from './layout.mjs';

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
    .filter({ hasText: /^(?!0:00$)[\d:]+$/ })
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

test('a page opened after the program was killed mid-ride says what became of the ride, and an open review follows it', async () => {
  // A phone watches the ride in progress in the review while the program is killed.
  let watching;
  const ride = await restartMidRide(rig, async (session) => {
    watching = await openInterface(browser, server.origin, { viewport: PHONE });
    await watching.page.getByRole('button', { name: '骑行分析' }).click();
    const live = watching.page.getByRole('button', { name: /进行中的骑行/ });
    await waitFor(async () => (await live.getAttribute('aria-pressed')) === 'true', { what: 'the live ride shown' });
    await watching.page
      .getByTestId('fig-durationS')
      .filter({ hasText: /^(?!0:00$)[\d:]+$/ })
      .waitFor();
    assert.equal((await sensors()).recording.sessionId, session);
  });
  // Back, the review shows the ride kept on this computer, with its downloads, not the new empty session.
  const review = watching.page.getByRole('dialog', { name: '骑行分析' });
  const chosen = review.locator('.ride-choice[aria-pressed="true"]');
  await waitFor(async () => (await chosen.getAttribute('title')) === `${ride}.csv`, { what: 'the killed ride chosen' });
  const exports = review.getByRole('navigation', { name: '导出' });
  await exports.locator(`a[href="/api/recordings/gpx?file=${ride}.csv"]`).waitFor();
  assert.equal(await review.getByText('进行中的骑行').count(), 0);
  assert.equal(await review.getByText('这次骑行还没有数据').count(), 0);
  await review
    .getByTestId('fig-durationS')
    .filter({ hasText: /^(?!0:00$)[\d:]+$/ })
    .waitFor();
  await watching.page.screenshot({ path: screenshotPath('ride-restart-review-phone') });
  assert.deepEqual(
    watching.problems.filter((p) => !isFailedPoll(p)),
    [],
  );
  await watching.context.close();

  const desk = await openInterface(browser, server.origin, { viewport: DESKTOP });
  const phone = await openInterface(browser, server.origin, { viewport: PHONE });

  // Fresh pages, no memory of the ride: the server tells them.
  const note = desk.page.getByTestId('interrupted-ride');
  await note.filter({ hasText: '已保存在本机' }).waitFor();
  assert.match(
    await note.innerText(),
    /程序重启前进行中的骑行（\d\d:\d\d 开始、时长 (?!0:00)\d+:\d\d）[\s\S]*骑行分析/,
  );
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

test('every ride a start found is told, and closing one note closes only that ride’s', async () => {
  const dir = tempDir('torvi-e2e-rides-told-');
  const dataDir = join(dir.path, 'data');
  mkdirSync(dataDir);
  // A parked ride whose CSV is damaged, and a ride killed while recording.
  const parked = 'session-2025-03-01_08-15-30';
  const csv = Buffer.from(rideCsv([{ timestamp_ms: 1740788130000, power_w: 200 }]));
  csv[3] = 0xff;
  writeFileSync(join(dataDir, `${parked}.csv`), csv);
  writeFileSync(
    join(dataDir, 'pending-ride.json'),
    JSON.stringify({ session_id: parked, route: 'jietaisi', started: 1740788130000, packets: 0, repeat_route: false }),
  );
  const killed = 'session-2025-03-02_07-00-00';
  writeFileSync(
    join(dataDir, `${killed}.csv`),
    rideCsv([0, 1, 2].map((i) => ({ timestamp_ms: 1740870000000 + i * 1000, power_w: 180 }))),
  );
  writeFileSync(join(dataDir, '.ride-in-progress'), killed);
  const other = await startTorvi({ dataDir });
  try {
    const desk = await openInterface(browser, other.origin, { viewport: DESKTOP });
    const notes = desk.page.getByTestId('interrupted-ride');
    const unreadable = notes.filter({ hasText: '无法读取' });
    const kept = notes.filter({ hasText: '已保存在本机' });
    await unreadable.waitFor();
    await kept.waitFor();
    assert.match(await kept.innerText(), /时长 0:03/);
    await desk.page.screenshot({ path: screenshotPath('ride-restart-two-notes') });
    const phone = await openInterface(browser, other.origin, { viewport: PHONE });
    await showPanel(phone, '数据');
    await phone.page.getByRole('button', { name: '程序重启前的 2 次骑行 · 点此查看' }).click();
    await phone.page.getByTestId('interrupted-ride').nth(1).waitFor();

    await unreadable.getByRole('button', { name: '知道了' }).click();
    await unreadable.waitFor({ state: 'detached' });
    assert.equal(await kept.count(), 1);
    // Closed in this browser, on a page opened later too; the other note stays.
    const again = await desk.context.newPage();
    await again.goto(other.origin);
    await again.getByTestId('interrupted-ride').filter({ hasText: '已保存在本机' }).waitFor();
    assert.equal(await again.getByTestId('interrupted-ride').count(), 1);
    assert.deepEqual([...desk.problems, ...phone.problems], []);
    await desk.context.close();
    await phone.context.close();
  } finally {
    await stopAll({ server: other, dir });
  }
});

test('parked rides a start found are offered one after another, without a restart', async () => {
  const dir = tempDir('torvi-e2e-rides-offered-');
  const dataDir = join(dir.path, 'data');
  mkdirSync(dataDir);
  // Three parked rides of two, three and four seconds: the first on offer, two kept.
  const sessions = ['session-2025-03-01_08-15-30', 'session-2025-03-02_08-15-30', 'session-2025-03-03_08-15-30'];
  const records = ['pending-ride.json', 'pending-ride.1.json', 'pending-ride.2.json'];
  sessions.forEach((session, i) => {
    const started = 1740788130000 + i * 86400000;
    const rows = Array.from({ length: i + 2 }, (_, s) => ({ timestamp_ms: started + s * 1000, power_w: 200 }));
    writeFileSync(join(dataDir, `${session}.csv`), rideCsv(rows));
    writeFileSync(
      join(dataDir, records[i]),
      JSON.stringify({ session_id: session, route: 'jietaisi', started, packets: 0, repeat_route: false }),
    );
  });
  const other = await startTorvi({ dataDir });
  try {
    const desk = await openInterface(browser, other.origin, { viewport: DESKTOP });
    const dialog = desk.page.getByRole('dialog', { name: '骑行已结束' });
    const save = dialog.getByRole('button', { name: /保存本地|保存到本地/ });
    const waiting = desk.page.getByTestId('interrupted-ride').filter({ hasText: '另一次骑行' });
    const offered = async (seconds, stillWaiting) => {
      await dialog.getByText(`时长 0:0${seconds}`).waitFor();
      await dialog.getByText('程序重启前的这次骑行已保留，请选择保存方式。').waitFor();
      await waitFor(async () => (await waiting.count()) === stillWaiting && (await save.isEnabled()));
    };
    await offered(2, 2);
    await desk.page.screenshot({ path: screenshotPath('ride-offered-first') });
    await save.click();
    await offered(3, 1);
    await desk.page.mouse.move(0, 0);
    await desk.page.screenshot({ path: screenshotPath('ride-offered-second') });
    await dialog.getByRole('button', { name: '丢弃此次骑行' }).click();
    await dialog.getByRole('button', { name: '确认丢弃？此次骑行的文件将被删除' }).click();
    await offered(4, 0);
    await save.click();
    await dialog.waitFor({ state: 'detached' });
    assert.ok(existsSync(join(dataDir, `${sessions[0]}.gpx`)));
    assert.ok(!existsSync(join(dataDir, `${sessions[1]}.csv`)));
    assert.ok(existsSync(join(dataDir, `${sessions[2]}.gpx`)));
    assert.deepEqual(desk.problems, []);
    await desk.context.close();
  } finally {
    await stopAll({ server: other, dir });
  }
});

test('a refusal stays until the rider acts, and covers no control of the phone', async () => {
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
  // A line of its own: whatever else the phone shows stays within reach, in each of its panels.
  for (const panel of ['训练', '地图', '数据']) {
    await showPanel(phone, panel);
    assert.deepEqual(await checkControlsUncovered(phone.page), [], panel);
  }
  await phone.page.screenshot({ path: screenshotPath('ride-flow-phone-notice') });

  await alert.getByRole('button', { name: '知道了' }).click();
  await alert.waitFor({ state: 'detached' });
  await phone.context.close();
});

/**
 * The controls in `scope` a press could reach now (shown and enabled buttons,
 * choices and file inputs, links with an address) that are not in `local`,
 * the ones that work without the program (open a dialog, move the map,
 * change this browser's own settings).
 */
const liveControls = (scope, local) =>
  scope.evaluate(
    (root, local) =>
      [...root.querySelectorAll('button, a[href], [role="option"], input[type="file"]')]
        .filter((node) => node.getClientRects().length > 0 && !node.disabled)
        .map(
          (node) =>
            node.getAttribute('aria-label') || node.textContent.trim() || node.getAttribute('title') || node.type,
        )
        .filter((name) => !local.includes(name)),
    local,
  );

/** What works without the program on the page itself and in every dialog. */
const LOCAL = [
  // The top bar and the dialogs' frames.
  '选路线',
  '骑行台',
  '心率带',
  '功率计',
  '踏频',
  '蓝牙设备',
  '骑行分析',
  '设置',
  '关闭',
  // The map, the elevation dock and the panels' own choices.
  '地图跟随骑手',
  '全程',
  '北',
  '车头',
  '放大地图',
  '缩小地图',
  '全屏',
  '放大海拔图',
  '缩小海拔图',
  '海拔图跟随骑手',
  'ERG 课表',
  '坡度模拟',
  'OpenStreetMap',
  'Leaflet',
  '查看',
  '知道了',
  '连接 Strava',
  '单次复盘',
  // The settings of this browser and the way to the network dialog.
  '3 秒均值',
  '瞬时',
  '通透',
  '标准',
  '实底',
  '网络与配对',
  '取消',
];

test('while the program is away every control that needs it is disabled, and no device shows as connected', async () => {
  await connectTrainer(server.origin);
  const ride = (await sensors()).recording;
  if (!ride.hasData) await postJson(server.origin, '/api/recording/start', { sessionId: ride.sessionId });
  await waitFor(async () => (await sensors()).recording.hasData, { what: 'a recording with data' });
  const { page, context, problems } = await openInterface(browser, server.origin, { viewport: DESKTOP });
  await page.getByTestId('power').filter({ hasText: /^200$/ }).waitFor();
  // The ride's files download under the program's names, never as "true".
  const fileLinks = page.getByRole('navigation', { name: '本次记录文件' }).locator('a');
  await fileLinks.first().waitFor();
  const downloadNames = await fileLinks.evaluateAll((links) => links.map((a) => a.getAttribute('download')));

  // Scanned while it answers, the Bluetooth dialog stays open as it goes.
  await page.getByRole('button', { name: '蓝牙设备' }).click();
  const bluetooth = page.getByRole('dialog', { name: '蓝牙设备' });
  await bluetooth.getByRole('button', { name: '扫描设备' }).click();
  await bluetooth.getByRole('button', { name: '连接' }).first().waitFor();
  await bluetooth.getByTestId('slot-trainer').filter({ hasText: '已连接' }).waitFor();
  await goOffline(rig);
  await page.locator('.link-state').filter({ hasText: '离线' }).waitFor();

  // What the page shows is collected, and compared at the end in one piece.
  const live = { dialogs: {} };
  const reasonShown = {};
  const offlineSaid = /离线 · Torvi 恢复连接后才能操作/;
  const trainerSlot = await bluetooth.getByTestId('slot-trainer').innerText();
  live.dialogs['蓝牙设备'] = await liveControls(bluetooth, [...LOCAL, '骑行台', '心率带', '功率计', '踏频']);
  reasonShown['蓝牙设备'] = offlineSaid.test(await bluetooth.innerText());
  await page.keyboard.press('Escape');
  await bluetooth.waitFor({ state: 'detached' });

  // Nothing on the page says a device is connected while nobody knows.
  const connectedShown = (await page.getByText('已连接').count()) + (await page.locator('.chip-ready').count());
  // The route picker goes by the route's name.
  const routeName = await page.locator('.route-picker-name').textContent();
  live.page = await liveControls(page.locator('body'), [...LOCAL, routeName]);
  const fileLinksToFollow = await page.getByRole('navigation', { name: '本次记录文件' }).locator('a[href]').count();

  for (const [opener, title, ready] of [
    [page.locator('.route-picker'), '选路线', (dialog) => dialog.getByText('内置路线').waitFor()],
    [page.getByTitle('设置'), '设置', (dialog) => dialog.locator('input[name="ftp"]').waitFor()],
    [page.getByTitle('骑行分析'), '骑行分析', (dialog) => dialog.locator('.ride-choice').first().waitFor()],
  ]) {
    await opener.click();
    const dialog = page.getByRole('dialog', { name: title });
    await ready(dialog);
    reasonShown[title] = offlineSaid.test(await dialog.innerText());
    live.dialogs[title] = await liveControls(dialog, LOCAL);
    if (title === '设置') {
      await dialog.getByRole('button', { name: '网络与配对' }).click();
      const network = page.getByRole('dialog', { name: '网络与配对' });
      await network.getByRole('button', { name: /开启局域网访问|生成新配对码/ }).waitFor();
      live.dialogs['网络与配对'] = await liveControls(network, LOCAL);
      await page.keyboard.press('Escape');
      await network.waitFor({ state: 'detached' });
    } else {
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
    }
  }
  await page.screenshot({ path: screenshotPath('offline-controls') });
  assert.deepEqual(
    { live, reasonShown, trainerSlot, connectedShown, fileLinksToFollow, downloadNames },
    {
      live: { page: [], dialogs: { 蓝牙设备: [], 选路线: [], 设置: [], 骑行分析: [], 网络与配对: [] } },
      reasonShown: { 蓝牙设备: true, 选路线: true, 设置: true, 骑行分析: true },
      trainerSlot: '离线 · 状态未知',
      connectedShown: 0,
      fileLinksToFollow: 0,
      downloadNames: ['', '', '', ''],
    },
  );

  await server.start();
  await page.locator('.link-state').filter({ hasText: '在线' }).waitFor();
  await page.getByRole('option', { disabled: false }).first().waitFor();
  assert.deepEqual(
    problems.filter((p) => !isFailedPoll(p)),
    [],
  );
  await context.close();
});

test('a save lost as the program is killed names the save, and the ride is there to save again', async () => {
  const own = await startRig();
  try {
    const origin = own.server.origin;
    await startWorkout(origin);
    await waitFor(async () => (await liveState(origin)).recording.activeSeconds >= 2, { what: 'recorded seconds' });
    await workoutCommand(origin, { action: 'stop' });
    await waitFor(async () => (await liveState(origin)).recording.state === 'pending_save', {
      what: 'the ride parked',
    });
    const session = (await liveState(origin)).recording.sessionId;
    // The page's own deadlines: it tells what became of the save once the program is back.
    const { page, context, problems } = await openInterface(own.browser, origin, {
      viewport: DESKTOP,
      deadlines: 'real',
    });
    const finish = page.getByRole('dialog', { name: '骑行已结束' });
    const save = finish.getByRole('button', { name: '仅保存本地' });
    await waitFor(() => save.isEnabled(), { what: 'the save offered' });

    // The save reaches a program killed before it answers, which starts again.
    const killed = new Promise((done) => {
      void page.route('**/api/recording/finish', async (route) => {
        const child = own.server.process;
        const gone = new Promise((exit) => child.once('exit', exit));
        child.kill('SIGKILL');
        await gone;
        await route.abort('connectionreset');
        done();
      });
    });
    await save.click();
    await killed;
    await page.unroute('**/api/recording/finish');
    await own.server.start();

    await finish.getByText('程序重启前的这次骑行已保留').waitFor();
    const told = finish.getByRole('alert');
    await told.waitFor();
    assert.equal(
      await told.innerText(),
      '这次骑行没有保存：程序在保存完成前重新启动了。骑行仍保留在本机，请重新选择。',
    );
    await page.screenshot({ path: screenshotPath('ride-save-killed') });
    const restored = await liveState(origin);
    assert.equal(restored.recording.sessionId, session);
    assert.equal(restored.recording.state, 'pending_save');

    await save.click();
    await finish.waitFor({ state: 'detached' });
    await waitFor(async () => (await liveState(origin)).recording.state === 'finished', { what: 'the ride saved' });
    assert.deepEqual(
      problems.filter((p) => !isFailedPoll(p)),
      [],
    );
    await context.close();
  } finally {
    await stopRig(own);
  }
});

test('a start the disk refuses is drawn as a failure, not as a good state', async () => {
  let dataDir;
  const own = await startRig((folder) => (dataDir = folder));
  try {
    const origin = own.server.origin;
    await connectTrainer(origin);
    // A folder in the place of the trainer's hold marker: the marker cannot be written, so no target goes out.
    mkdirSync(join(dataDir, '.trainer-under-control', 'taken'), { recursive: true });
    const { page, context, problems } = await openInterface(own.browser, origin, { viewport: DESKTOP });
    await page.getByRole('button', { name: '开始训练' }).click();
    const line = page.getByTestId('workout-state');
    await line.filter({ hasText: '未能开始训练' }).waitFor();
    await page.getByTestId('workout-outcome').filter({ hasText: '训练没有开始' }).waitFor();
    const colours = await line.evaluate((node) => {
      const danger = document.createElement('span');
      danger.style.color = 'var(--danger)';
      node.append(danger);
      const told = { line: getComputedStyle(node).color, danger: getComputedStyle(danger).color };
      danger.remove();
      return told;
    });
    assert.equal(colours.line, colours.danger);
    await page.screenshot({ path: screenshotPath('ride-start-refused') });
    assert.deepEqual(problems, []);
    await context.close();
  } finally {
    await stopRig(own);
  }
});
