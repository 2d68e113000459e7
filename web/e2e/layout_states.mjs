// The layout tests of a ride, for a table of screens: the program over the
// fake BlueZ, every screen of the table open at once and taken through every
// state of a ride together, each state checked on each screen (a phone in
// each of its three panels) with the checks of layout.mjs; and the dialogs
// on the table's touch screens. layout.test.mjs runs it for the desktops,
// layout_touch.test.mjs for the touch screens, so that each file stays short
// on a busy machine.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, test } from 'node:test';
import {
  checkAttributionClear,
  checkControlsOnScreen,
  checkControlsUncovered,
  checkFoldsShown,
  checkLabelsWhole,
  checkTargetSizes,
  checkTextUncovered,
  checkWhollyInView,
} from './layout.mjs';
import {
  connectStrap,
  connectTrainer,
  dropDevice,
  goOffline,
  liveState,
  loseTrainerMidWorkout,
  pageWhileWorkoutRuns,
  repeatedOnceOnStall,
  restartMidRide,
  returnDevice,
  showPanel,
  startRig,
  stopRig,
  whileWorkoutRuns,
} from './riding.mjs';
import {
  getJson,
  isFailedPoll,
  markStep,
  openInterface,
  postJson,
  rideCsv,
  screenshotPath,
  waitFor,
} from './support.mjs';

let rig;
let server;

/** A stored ride, so that the analytics view shows one with its downloads. */
function storeRide(dataDir) {
  const start = new Date(2026, 11, 1, 7, 0, 0).getTime();
  const rows = Array.from({ length: 120 }, (_, i) => ({ timestamp_ms: start + i * 1000, elapsed_s: i, power_w: 180 }));
  writeFileSync(join(dataDir, 'session-2026-12-01_07-00-00.csv'), rideCsv(rows));
}

const sensors = () => liveState(server.origin);

/**
 * The live figures a rider reads during a ride, and why a workout stopped or
 * that a sensor is away: where the page shows them, wholly in view without a
 * scroll (a phone in its 数据 panel).
 */
const RIDE_FIGURES = [
  'power',
  'heart-rate',
  'heart-link',
  'cadence',
  'speed',
  'cockpit-elapsed',
  'cockpit-stage',
  'cockpit-outcome',
  'trainer-gone',
]
  .map((id) => `[data-testid="${id}"]`)
  .join(', ');

/** While the trainer is away its own figures read "--": what still counts is the notice, the heart rate and the time. */
const TRAINER_AWAY = ['trainer-gone', 'heart-rate', 'heart-link', 'cockpit-elapsed']
  .map((id) => `[data-testid="${id}"]`)
  .join(', ');

/** The button among a phone's figures that leads to the note on the rides before a restart. */
const NOTE_BUTTON = '.cockpit > .hint.compact-only';

/**
 * What each state needs of the program and the pages, from the one before it;
 * `desk` is the first screen, which acts; `wholly` what must show without a scroll.
 */
const STATES = [
  { name: 'idle', reach: async () => {} },
  {
    name: 'ERG workout',
    wholly: RIDE_FIGURES,
    reach: async ({ desk }) => {
      await postJson(server.origin, '/api/workouts/select', { workoutId: 'endurance-45' });
      await waitFor(async () => (await getJson(server.origin, '/api/workouts')).activeWorkoutId === 'endurance-45', {
        what: 'workout selected',
      });
      await desk.page.getByRole('button', { name: '开始训练' }).click();
      await pageWhileWorkoutRuns(server.origin, '训练进行中', () =>
        desk.page.getByTestId('workout-state').filter({ hasText: '训练进行中' }).waitFor(),
      );
    },
  },
  {
    name: 'workout held in slope mode',
    wholly: RIDE_FIGURES,
    reach: async ({ desk }) => {
      // Switched in the workout's first second, before its clock has counted one, a workout holds
      // nothing it has begun; a busy machine's control tick can lag that long behind the screens.
      await whileWorkoutRuns(server.origin, 'the workout under way', (doc) => doc.workout.stageElapsed >= 2);
      await desk.page.getByRole('radio', { name: '坡度模拟' }).click();
      await whileWorkoutRuns(server.origin, 'slope mode', (doc) => doc.workout.mode === 'slope');
      await pageWhileWorkoutRuns(server.origin, 'the held workout', () =>
        desk.page.getByTestId('held-workout').waitFor(),
      );
    },
  },
  {
    name: 'stop asked',
    // The question, and the intensity a rider may still change while it asks.
    wholly: '.ride-question, .workout-controls .adjust button',
    reach: async ({ screens }) => {
      for (const screen of screens) {
        if (screen.compact) await showPanel(screen, '训练');
        await pageWhileWorkoutRuns(server.origin, `停止训练 on ${screen.name}`, async () => {
          await screen.page.getByRole('button', { name: '停止训练' }).click();
          await screen.page.getByRole('group', { name: '停止训练？' }).waitFor();
        });
      }
    },
  },
  {
    name: 'finish',
    reach: async ({ desk, screens }) => {
      await desk.page.getByRole('button', { name: '停止并结束骑行' }).click();
      for (const { page } of screens) await page.getByRole('dialog', { name: '骑行已结束' }).waitFor();
    },
  },
  {
    name: 'trainer gone',
    wholly: TRAINER_AWAY,
    reach: async ({ desk, screens }) => {
      await desk.page.getByRole('button', { name: '仅保存本地' }).click();
      for (const { page } of screens)
        await page.getByRole('dialog', { name: '骑行已结束' }).waitFor({ state: 'detached' });
      await waitFor(async () => (await sensors()).recording.state === 'finished', { what: 'the ride saved' });
      // The page opens the next ride itself before a start; the API wants it asked.
      assert.equal((await postJson(server.origin, '/api/recording/new')).status, 200);
      await loseTrainerMidWorkout(rig);
      for (const { page } of screens) await page.getByTestId('trainer-gone').waitFor({ state: 'attached' });
    },
  },
  {
    name: 'trainer back',
    // The workout stopped: why, above the figures.
    wholly: RIDE_FIGURES,
    reach: async ({ screens }) => {
      returnDevice(rig.bus);
      for (const { page } of screens) await page.getByTestId('workout-outcome').waitFor({ state: 'attached' });
    },
  },
  {
    name: 'heart strap gone',
    // Said in words beside the heart rate, where a phone shows no chip.
    wholly: RIDE_FIGURES,
    reach: async ({ screens }) => {
      await connectStrap(server.origin);
      dropDevice(rig.bus, 'heart');
      for (const { page } of screens)
        await page.getByTestId('heart-link').filter({ hasText: '心率带重连中' }).waitFor({ state: 'attached' });
    },
  },
  {
    name: 'restart note',
    // The note on what became of the ride, with its buttons, in view without a scroll; on a
    // phone's 数据 panel, the button that leads to it.
    wholly: `[data-testid="interrupted-ride"], ${NOTE_BUTTON}`,
    reach: async ({ screens }) => {
      returnDevice(rig.bus, 'heart');
      await waitFor(async () => (await sensors()).sensors.heart?.status?.state === 'ready', {
        what: 'the strap back',
      });
      await restartMidRide(rig);
      for (const { page } of screens) await page.getByTestId('interrupted-ride').waitFor({ state: 'attached' });
    },
  },
  {
    name: 'offline',
    // That the figures are stale, and why; the restart note still shows, below them.
    wholly: `[data-testid="stale-badge"], .cockpit > .hint.is-away, [data-testid="interrupted-ride"], ${NOTE_BUTTON}`,
    reach: async ({ screens }) => {
      await goOffline(rig);
      for (const { page } of screens) await page.getByTestId('stale-badge').waitFor({ state: 'attached' });
    },
  },
];

/** Every screen of the table, each waiting until the trainer's 200 W shows. */
async function openScreens(table) {
  const screens = [];
  for (const screen of table) {
    const opened = await openInterface(rig.browser, server.origin, { viewport: screen.viewport, touch: screen.touch });
    screens.push({ ...screen, ...opened });
  }
  for (const { page } of screens) await page.getByTestId('power').filter({ hasText: /^200$/ }).waitFor();
  return screens;
}

/** Every layout check; the target sizes on a touch screen, and what the state wants wholly in view. */
async function layoutFaults({ page, touch }, state) {
  return [
    ...(state.wholly ? await checkWhollyInView(page, state.wholly) : []),
    ...(await checkControlsUncovered(page)),
    ...(await checkControlsOnScreen(page)),
    ...(await checkLabelsWhole(page)),
    ...(await checkTextUncovered(page)),
    ...(await checkFoldsShown(page)),
    ...(await checkAttributionClear(page)),
    ...(touch ? await checkTargetSizes(page) : []),
  ];
}

/**
 * Registers the tests for `table`: screens of { name, viewport, touch (a
 * coarse pointer: 44×44 px targets), compact (one panel at a time) }. The
 * dialogs are checked on the touch screens.
 */
export function layoutTests(table) {
  // The dialogs' tests share a rig of their own; the states' test starts its own for each run.
  let dialogRig;
  after(() => stopRig(dialogRig));

  test(`in every state, on ${table.map((s) => s.name).join(', ')}, no control lies under a panel or off screen, no label is cut, no panel hides its fold, the attribution lies clear, and touch targets are 44×44 px`, () =>
    repeatedOnceOnStall(
      async (run) => {
        rig = run;
        ({ server } = run);
        await connectTrainer(server.origin);
        const screens = await openScreens(table);
        const desk = screens[0];
        for (const state of STATES) {
          markStep(`reaching ${state.name}`);
          await state.reach({ desk, screens });
          markStep(`the layout checks of ${state.name}`);
          const faults = [];
          const slug = state.name.replace(/\s+/g, '-');
          for (const screen of screens) {
            const shot = `layout-${screen.name.replace(/[\s×]+/g, '-')}-${slug}`;
            // A modal dialog leaves the phone's panel switch behind it.
            const modal = (await screen.page.locator('[aria-modal="true"]').count()) > 0;
            const tabs = screen.compact && !modal ? ['数据', '训练', '地图'] : [null];
            for (const tab of tabs) {
              if (tab) await showPanel(screen, tab);
              const found = await layoutFaults(screen, state);
              faults.push(...found.map((fault) => `${screen.name}, ${state.name}${tab ? `, ${tab}` : ''}: ${fault}`));
              if (found.length > 0 || process.env.TORVI_E2E_EVERY_SHOT)
                await screen.page.screenshot({ path: screenshotPath(`${shot}${tab ? `-${tab}` : ''}`) });
            }
          }
          assert.deepEqual(faults, []);
        }
        assert.deepEqual(
          screens.flatMap((screen) => screen.problems).filter((p) => !isFailedPoll(p)),
          [],
        );
      },
      { prepare: storeRide },
    ));

  for (const screen of table.filter((s) => s.touch)) {
    test(`on ${screen.name} every dialog’s controls are 44×44 px and none lies under another or off screen`, async () => {
      dialogRig ??= await startRig(storeRide);
      const { page, context, problems } = await openInterface(dialogRig.browser, dialogRig.server.origin, {
        viewport: screen.viewport,
        touch: true,
      });
      await page.getByRole('status').filter({ hasText: '在线' }).waitFor();
      const faults = [];
      for (const [opener, title, ready] of [
        [page.locator('.route-picker'), '选路线', (dialog) => dialog.getByText('内置路线').waitFor()],
        [page.getByTitle('蓝牙设备'), '蓝牙设备', (dialog) => dialog.getByRole('tab').first().waitFor()],
        [page.getByTitle('设置'), '设置', (dialog) => dialog.locator('input[name="ftp"]').waitFor()],
        [
          page.getByTitle('骑行分析'),
          '骑行分析',
          (dialog) => dialog.getByRole('navigation', { name: '导出' }).waitFor(),
        ],
      ]) {
        await opener.click();
        const dialog = page.getByRole('dialog', { name: title });
        await ready(dialog);
        const found = [
          ...(await checkControlsUncovered(page)),
          ...(await checkControlsOnScreen(page)),
          ...(await checkTargetSizes(page)),
        ];
        faults.push(...found.map((fault) => `${title}: ${fault}`));
        if (found.length > 0)
          await page.screenshot({
            path: screenshotPath(`layout-${screen.name.replace(/[\s×]+/g, '-')}-dialog-${title}`),
          });
        await page.keyboard.press('Escape');
        await dialog.waitFor({ state: 'detached' });
      }
      assert.deepEqual(faults, []);
      assert.deepEqual(problems, []);
      await context.close();
    });
  }
}
