// A ride ended by ■ and saved while the answers get lost on the way back
// (a busy machine, a dropped connection): the commands took effect, so the
// page tells no failure, neither then nor in the next ride's finish dialog;
// nor after a stage skipped whose answer was lost.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { DESKTOP, freshSession, liveState, startRig, startWorkout, stopRig } from './riding.mjs';
import { answersTo, isFailedPoll, openInterface, screenshotPath } from './support.mjs';

let rig;

before(async () => {
  rig = await startRig();
});

after(() => stopRig(rig));

/** Lets the next `path` request reach the program, then loses its answer; resolves once it has. */
function loseNextAnswer(page, path) {
  return new Promise((lost) => {
    let done = false;
    void page.route(path, async (route) => {
      if (done) return route.continue();
      done = true;
      await route.fetch();
      await route.abort('failed');
      lost();
    });
  });
}

/** ■, then the question's 停止并结束骑行, and the finish dialog that follows. */
async function stopAndEnd(page) {
  await page.getByRole('button', { name: '停止训练' }).click();
  await page.getByRole('button', { name: '停止并结束骑行' }).click();
  const finish = page.getByRole('dialog', { name: '骑行已结束' });
  await finish.waitFor();
  return finish;
}

/** What the page would say went wrong: the notice, or a dialog's own line. */
const failuresTold = (page) => page.getByRole('alert').allInnerTexts();

test('a stop and a save whose answers were lost are told as what happened, not as failures', async () => {
  const origin = rig.server.origin;
  await startWorkout(origin);
  const { page, context, problems } = await openInterface(rig.browser, origin, { viewport: DESKTOP });
  await page.getByTestId('workout-state').filter({ hasText: '训练进行中' }).waitFor();

  const stopLost = loseNextAnswer(page, '**/api/workout/command');
  let finish = await stopAndEnd(page);
  await stopLost;
  await page.unroute('**/api/workout/command');
  // The page has read the state again by the time three more of its reads have come back.
  await answersTo(page, '/api/sensors', 3);
  await page.screenshot({ path: screenshotPath('ride-end-lost-stop-answer') });
  assert.deepEqual(await failuresTold(page), []);

  const saveLost = loseNextAnswer(page, '**/api/recording/finish');
  await finish.getByRole('button', { name: '仅保存本地' }).click();
  await saveLost;
  await page.unroute('**/api/recording/finish');
  await finish.waitFor({ state: 'detached' });
  await page.getByTestId('recording-state').filter({ hasText: '已保存' }).waitFor();
  assert.deepEqual(await failuresTold(page), []);

  // The next ride ends as plainly: its finish dialog carries nothing of the last one's.
  await page.getByRole('button', { name: '开始训练' }).click();
  await page.getByTestId('workout-state').filter({ hasText: '训练进行中' }).waitFor();
  finish = await stopAndEnd(page);
  await answersTo(page, '/api/sensors', 3);
  await page.screenshot({ path: screenshotPath('ride-end-lost-next-finish') });
  assert.deepEqual(await failuresTold(page), []);
  await finish.getByRole('button', { name: '丢弃此次骑行' }).click();
  await finish.getByRole('button', { name: /确认丢弃/ }).click();
  await finish.waitFor({ state: 'detached' });

  // The lost answers are the only requests that failed.
  assert.deepEqual(
    problems.filter((problem) => !isFailedPoll(problem)),
    [],
  );
  await context.close();
});

test('下一阶段 whose answer was lost is told as done, not as a failure', async () => {
  const origin = rig.server.origin;
  await freshSession(origin);
  await startWorkout(origin);
  const { page, context, problems } = await openInterface(rig.browser, origin, { viewport: DESKTOP });
  await page.getByTestId('workout-state').filter({ hasText: '训练进行中' }).waitFor();
  const stage = (await liveState(origin)).workout.stage;

  const skipLost = loseNextAnswer(page, '**/api/workout/command');
  await page.getByRole('button', { name: '下一阶段' }).click();
  await skipLost;
  await page.unroute('**/api/workout/command');
  assert.equal((await liveState(origin)).workout.stage, stage + 1);
  await answersTo(page, '/api/sensors', 3);
  assert.deepEqual(await failuresTold(page), []);
  assert.deepEqual(
    problems.filter((problem) => !isFailedPoll(problem)),
    [],
  );
  await context.close();
});
