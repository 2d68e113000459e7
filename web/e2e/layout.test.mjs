// The layout in every state of a ride, on a desktop and a phone screen at
// once, against the fake BlueZ: no control lies under a panel (a tap at its
// centre lands on it), no floating panel hides what it holds below a fold it
// does not show, and on the phone every control is at least 44×44 px, in
// each of the phone's three panels.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { checkControlsUncovered, checkFoldsShown, checkTargetSizes } from './layout.mjs';
import {
  PHONE,
  connectTrainer,
  goOffline,
  liveState,
  loseTrainerMidWorkout,
  openBoth,
  restartMidRide,
  returnDevice,
  showPanel,
  startRig,
  stopRig,
} from './riding.mjs';
import { getJson, isFailedPoll, openInterface, postJson, rideCsv, screenshotPath, waitFor } from './support.mjs';

let rig;
let server;
let browser;

/** A stored ride, so that the analytics view shows one with its downloads. */
function storeRide(dataDir) {
  const start = new Date(2026, 11, 1, 7, 0, 0).getTime();
  const rows = Array.from({ length: 120 }, (_, i) => ({ timestamp_ms: start + i * 1000, elapsed_s: i, power_w: 180 }));
  writeFileSync(join(dataDir, 'session-2026-12-01_07-00-00.csv'), rideCsv(rows));
}

before(async () => {
  rig = await startRig(storeRide);
  ({ server, browser } = rig);
});

after(() => stopRig(rig));

const sensors = () => liveState(server.origin);

/** What each state needs of the program and the pages, from the one before it. */
const STATES = [
  { name: 'idle', reach: async () => {} },
  {
    name: 'ERG workout',
    reach: async ({ desk }) => {
      await postJson(server.origin, '/api/workouts/select', { workoutId: 'endurance-45' });
      await waitFor(async () => (await getJson(server.origin, '/api/workouts')).activeWorkoutId === 'endurance-45', {
        what: 'workout selected',
      });
      await desk.page.getByRole('button', { name: '开始训练' }).click();
      await desk.page.getByTestId('workout-state').filter({ hasText: '训练进行中' }).waitFor();
    },
  },
  {
    name: 'workout held in slope mode',
    reach: async ({ desk }) => {
      await desk.page.getByRole('radio', { name: '坡度模拟' }).click();
      await waitFor(async () => (await sensors()).workout.mode === 'slope', { what: 'slope mode' });
      await desk.page.getByTestId('held-workout').waitFor();
    },
  },
  {
    name: 'stop asked',
    reach: async ({ desk, phone }) => {
      await showPanel(phone, '训练');
      for (const { page } of [desk, phone]) {
        await page.getByRole('button', { name: '停止训练' }).click();
        await page.getByRole('group', { name: '停止训练？' }).waitFor();
      }
    },
  },
  {
    name: 'finish',
    reach: async ({ desk, phone }) => {
      await desk.page.getByRole('button', { name: '停止并结束骑行' }).click();
      for (const { page } of [desk, phone]) await page.getByRole('dialog', { name: '骑行已结束' }).waitFor();
    },
  },
  {
    name: 'trainer gone',
    reach: async ({ desk, phone }) => {
      await desk.page.getByRole('button', { name: '仅保存本地' }).click();
      for (const { page } of [desk, phone])
        await page.getByRole('dialog', { name: '骑行已结束' }).waitFor({ state: 'detached' });
      await waitFor(async () => (await sensors()).recording.state === 'finished', { what: 'the ride saved' });
      // The page opens the next ride itself before a start; the API wants it asked.
      assert.equal((await postJson(server.origin, '/api/recording/new')).status, 200);
      await loseTrainerMidWorkout(rig);
      for (const { page } of [desk, phone]) await page.getByTestId('trainer-gone').waitFor({ state: 'attached' });
    },
  },
  {
    name: 'trainer back',
    reach: async ({ desk, phone }) => {
      returnDevice(rig.bus);
      for (const { page } of [desk, phone]) await page.getByTestId('workout-outcome').waitFor({ state: 'attached' });
    },
  },
  {
    name: 'restart note',
    reach: async ({ desk, phone }) => {
      await restartMidRide(rig);
      for (const { page } of [desk, phone]) await page.getByTestId('interrupted-ride').waitFor({ state: 'attached' });
    },
  },
  {
    name: 'offline',
    reach: async ({ desk, phone }) => {
      await goOffline(rig);
      for (const { page } of [desk, phone]) await page.getByTestId('stale-badge').waitFor({ state: 'attached' });
    },
  },
];

test('in every state no control lies under a panel, no panel hides its fold, and phone targets are 44×44 px', async () => {
  await connectTrainer(server.origin);
  const { desk, phone } = await openBoth(browser, server.origin);
  const faults = [];
  const check = async (page, where, phoneSized) => {
    const found = [
      ...(await checkControlsUncovered(page)),
      ...(await checkFoldsShown(page)),
      ...(phoneSized ? await checkTargetSizes(page) : []),
    ];
    faults.push(...found.map((fault) => `${where}: ${fault}`));
    return found.length === 0;
  };
  try {
    for (const state of STATES) {
      await state.reach({ desk, phone });
      const slug = state.name.replace(/\s+/g, '-');
      if (!(await check(desk.page, `desktop, ${state.name}`, false)))
        await desk.page.screenshot({ path: screenshotPath(`layout-desktop-${slug}`) });
      // A modal dialog leaves the phone's panel switch behind it.
      const tabs = (await phone.page.locator('[aria-modal="true"]').count()) > 0 ? [null] : ['数据', '训练', '地图'];
      for (const tab of tabs) {
        if (tab) await showPanel(phone, tab);
        if (!(await check(phone.page, `phone, ${state.name}${tab ? `, ${tab}` : ''}`, true)))
          await phone.page.screenshot({ path: screenshotPath(`layout-phone-${slug}${tab ? `-${tab}` : ''}`) });
      }
    }
  } finally {
    if (server.process.exitCode !== null || server.process.signalCode !== null) await server.start();
  }
  assert.deepEqual(faults, []);
  assert.deepEqual(
    [...desk.problems, ...phone.problems].filter((p) => !isFailedPoll(p)),
    [],
  );
  await desk.context.close();
  await phone.context.close();
});

test('on a phone every dialog’s controls are 44×44 px and none lies under another', async () => {
  const { page, context, problems } = await openInterface(browser, server.origin, { viewport: PHONE });
  await page.getByRole('status').filter({ hasText: '在线' }).waitFor();
  const faults = [];
  for (const [opener, title, ready] of [
    [page.locator('.route-picker'), '选路线', (dialog) => dialog.getByText('内置路线').waitFor()],
    [page.getByTitle('蓝牙设备'), '蓝牙设备', (dialog) => dialog.getByRole('tab').first().waitFor()],
    [page.getByTitle('设置'), '设置', (dialog) => dialog.locator('input[name="ftp"]').waitFor()],
    [page.getByTitle('骑行分析'), '骑行分析', (dialog) => dialog.getByRole('navigation', { name: '导出' }).waitFor()],
  ]) {
    await opener.click();
    const dialog = page.getByRole('dialog', { name: title });
    await ready(dialog);
    const found = [...(await checkControlsUncovered(page)), ...(await checkTargetSizes(page))];
    faults.push(...found.map((fault) => `${title}: ${fault}`));
    if (found.length > 0) await page.screenshot({ path: screenshotPath(`layout-phone-dialog-${title}`) });
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
  }
  assert.deepEqual(faults, []);
  assert.deepEqual(problems, []);
  await context.close();
});
