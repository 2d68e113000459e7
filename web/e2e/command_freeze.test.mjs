// Commands pressed as the program freezes for seconds (a laptop's lid, a
// machine far too busy), with the page's own deadlines: their answers are
// lost, and the page reads the state again before it tells a failure, past
// the deadline too while the program is away.
// A command carried out tells none, not even for a moment; ■'s
// 停止并结束骑行 ends the ride even when the freeze's own stall stopped the
// workout first.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { DESKTOP, freshSession, liveState, startRig, startWorkout, stopRig } from './riding.mjs';
import { getJson, isFailedPoll, openInterface, postJson, screenshotPath, waitFor } from './support.mjs';

let rig;

before(async () => {
  rig = await startRig();
});

after(() => stopRig(rig));

/** The page keeps every failure it shows (an alert), even one shown for a moment. */
function keepAlerts(_context, page) {
  return page.addInitScript(() => {
    const seen = [];
    window.alertsSeen = seen;
    const note = () => {
      for (const alert of document.querySelectorAll('[role="alert"]')) {
        const text = alert.textContent.trim();
        if (text && !seen.includes(text)) seen.push(text);
      }
    };
    new MutationObserver(note).observe(document, { subtree: true, childList: true, characterData: true });
  });
}

const alertsSeen = (page) => page.evaluate(() => window.alertsSeen);

/**
 * Freezes the program for `ms`, and at least until the page has given up on
 * the answer, and presses at once: the command's request waits for the
 * program, which carries it out once thawed, after the page's deadline for its
 * answer has passed. (A program that answers within a few
 * milliseconds would answer before a freeze that came after the press.)
 * `look` runs once the page has given up waiting for the answer, the program
 * still frozen.
 */
async function pressAsItFreezes(page, path, press, ms, { look } = {}) {
  const { pid } = rig.server.process;
  process.kill(pid, 'SIGSTOP');
  try {
    const sent = page.waitForRequest((request) => new URL(request.url()).pathname === path);
    await press();
    const request = await sent;
    const thawAt = Date.now() + ms;
    // Thawed only once the page has given up on the answer, however late a
    // busy machine fires its deadline; the freeze itself lasts `ms` at least.
    await page.waitForEvent('requestfailed', { predicate: (failed) => failed === request, timeout: 0 });
    if (look) await look();
    await sleep(Math.max(0, thawAt - Date.now()));
  } finally {
    process.kill(pid, 'SIGCONT');
  }
}

/** The page answers again: the top bar says 在线. */
const backOnline = (page) => page.getByRole('status').filter({ hasText: '在线' }).waitFor();

const openPage = () =>
  openInterface(rig.browser, rig.server.origin, { viewport: DESKTOP, deadlines: 'real', prepare: keepAlerts });

test('a difficulty chosen as the program freezes is told as chosen', async () => {
  const { page, context, problems } = await openPage();
  await backOnline(page);
  await page.getByRole('radio', { name: '坡度模拟' }).click();
  const difficulty = page.getByRole('combobox', { name: '坡度难度' });
  await pressAsItFreezes(page, '/api/profile', () => difficulty.selectOption('110'), 8000);
  await backOnline(page);
  await waitFor(() => difficulty.isEnabled(), { what: 'the difficulty settled' });
  assert.deepEqual(await alertsSeen(page), []);
  assert.equal(await difficulty.inputValue(), '110');
  assert.equal((await getJson(rig.server.origin, '/api/profile')).slopeDifficultyPct, 110);
  await page.getByRole('radio', { name: 'ERG 课表' }).click();
  assert.deepEqual(
    problems.filter((p) => !isFailedPoll(p)),
    [],
  );
  await context.close();
});

test('a workout chosen as the program freezes is told as chosen', async () => {
  const { page, context, problems } = await openPage();
  await backOnline(page);
  const chosen = page.getByRole('listbox', { name: '课表' }).getByRole('option').nth(2);
  const name = await chosen.locator('span').first().innerText();
  await pressAsItFreezes(page, '/api/workouts/select', () => chosen.click(), 8000);
  await backOnline(page);
  await page.getByRole('option', { name, selected: true }).waitFor();
  assert.deepEqual(await alertsSeen(page), []);
  const { activeWorkoutId, workouts } = await getJson(rig.server.origin, '/api/workouts');
  assert.equal(workouts.find((w) => w.id === activeWorkoutId)?.name, name);
  await page.screenshot({ path: screenshotPath('command-freeze-workout-chosen') });
  assert.deepEqual(
    problems.filter((p) => !isFailedPoll(p)),
    [],
  );
  await context.close();
});

/** A workout under way on a fresh session, whatever the last test left, and a page watching it. */
async function workoutUnderWay() {
  await freshSession(rig.server.origin);
  await startWorkout(rig.server.origin);
  const opened = await openPage();
  await opened.page.getByTestId('workout-state').filter({ hasText: '训练进行中' }).waitFor();
  return opened;
}

for (const freezeMs of [8000, 12_000]) {
  test(`■'s 停止并结束骑行 pressed as the program freezes for ${freezeMs / 1000} s ends the ride, telling no failure`, async () => {
    const origin = rig.server.origin;
    const { page, context, problems } = await workoutUnderWay();
    const session = (await liveState(origin)).recording.sessionId;
    await page.getByRole('button', { name: '停止训练' }).click();
    const stop = page.getByRole('button', { name: '停止并结束骑行' });
    await pressAsItFreezes(page, '/api/workout/command', () => stop.click(), freezeMs);
    await page.getByRole('dialog', { name: '骑行已结束' }).waitFor();
    await page.screenshot({ path: screenshotPath(`command-freeze-${freezeMs}-stop`) });
    const ended = await liveState(origin);
    assert.equal(ended.recording.sessionId, session);
    assert.equal(ended.recording.state, 'pending_save');
    assert.deepEqual(await alertsSeen(page), []);
    assert.deepEqual(
      problems.filter((p) => !isFailedPoll(p)),
      [],
    );
    await context.close();
  });

  test(`仅保存本地 pressed as the program freezes for ${freezeMs / 1000} s saves the ride, telling no failure`, async () => {
    const origin = rig.server.origin;
    const { page, context, problems } = await workoutUnderWay();
    assert.equal((await postJson(origin, '/api/workout/command', { action: 'stop' })).status, 200);
    const finish = page.getByRole('dialog', { name: '骑行已结束' });
    const save = finish.getByRole('button', { name: '仅保存本地' });
    await waitFor(() => save.isEnabled(), { what: 'the save offered' });
    await pressAsItFreezes(page, '/api/recording/finish', () => save.click(), freezeMs);
    await finish.waitFor({ state: 'detached' });
    await page.getByTestId('recording-state').filter({ hasText: '已保存' }).waitFor();
    assert.deepEqual(await alertsSeen(page), []);
    assert.deepEqual(
      problems.filter((p) => !isFailedPoll(p)),
      [],
    );
    await context.close();
  });
}

/** Past the page's 30 s deadline for a GPX import and a Strava request. */
const PAST_THE_DEADLINE_MS = 35_000;

/** A GPX track of two points 111 m apart, named `name`. */
const gpxNamed = (name) =>
  Buffer.from(
    '<?xml version="1.0" encoding="UTF-8"?>' +
      '<gpx version="1.1" creator="e2e" xmlns="http://www.topografix.com/GPX/1/1">' +
      `<trk><name>${name}</name><trkseg>` +
      '<trkpt lat="39.900" lon="116.300"/><trkpt lat="39.901" lon="116.300"/>' +
      '</trkseg></trk></gpx>',
  );

test('a GPX file imported as the program freezes past the page’s deadline is listed, telling no failure', async () => {
  const { page, context, problems } = await openPage();
  await backOnline(page);
  await page.locator('.route-picker').click();
  const dialog = page.getByRole('dialog', { name: '选路线' });
  await dialog.getByText('内置路线').waitFor();
  const file = { name: 'freeze.gpx', mimeType: 'application/gpx+xml', buffer: gpxNamed('E2E 冻结时导入') };
  const importing = dialog.getByRole('status').filter({ hasText: '正在导入 freeze.gpx…' });
  await pressAsItFreezes(
    page,
    '/api/routes/import-gpx',
    () => dialog.locator('input[type=file]').setInputFiles(file),
    PAST_THE_DEADLINE_MS,
    {
      look: async () => {
        // The deadline has passed with the program away: still importing, no failure.
        await page.screenshot({ path: screenshotPath('command-freeze-gpx-import-frozen') });
        assert.equal(await importing.count(), 1);
        assert.deepEqual(await alertsSeen(page), []);
      },
    },
  );
  await dialog.getByRole('status').filter({ hasText: '已导入，点按路线即可骑行。' }).waitFor();
  await dialog.locator('.route-item', { hasText: 'E2E 冻结时导入' }).waitFor();
  await page.screenshot({ path: screenshotPath('command-freeze-gpx-import-thawed') });
  assert.deepEqual(await alertsSeen(page), []);
  const { routes } = await getJson(rig.server.origin, '/api/routes');
  assert.equal(routes.filter((r) => r.name === 'E2E 冻结时导入').length, 1);
  assert.deepEqual(
    problems.filter((p) => !isFailedPoll(p)),
    [],
  );
  await context.close();
});

test('保存 API 应用 pressed as the program freezes past the page’s deadline is told saved', async () => {
  const { page, context, problems } = await openPage();
  await backOnline(page);
  await page.locator('.route-picker').click();
  await page.getByRole('dialog', { name: '选路线' }).getByRole('button', { name: '连接 Strava' }).click();
  const dialog = page.getByRole('dialog', { name: 'Strava' });
  await dialog.getByLabel('Client ID').fill('12345');
  await dialog.getByLabel('Client Secret').fill('abcdef0123456789_secret');
  const save = dialog.getByRole('button', { name: '保存 API 应用' });
  await pressAsItFreezes(page, '/api/strava/configure', () => save.click(), PAST_THE_DEADLINE_MS);
  await dialog.getByText('已保存 Strava API 应用，可以连接了。').waitFor();
  await page.screenshot({ path: screenshotPath('command-freeze-strava-configured') });
  assert.deepEqual(await alertsSeen(page), []);
  assert.equal((await getJson(rig.server.origin, '/api/strava/status')).configured, true);
  assert.deepEqual(
    problems.filter((p) => !isFailedPoll(p)),
    [],
  );
  await context.close();
});
