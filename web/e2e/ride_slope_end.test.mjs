// A switch to 坡度 in the middle of a workout on a short route, on a desktop
// and a phone screen: the panel says where the ride will now end and keeps
// the workout in view while it waits; at the lap end the panel and the finish
// dialog say the route's end was reached, not that the workout was done.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { DESKTOP, PHONE, liveState, rideShortRoute, showPanel, startRig, startWorkout, stopRig } from './riding.mjs';
import { openInterface, screenshotPath, waitFor } from './support.mjs';

let rig;

before(async () => {
  rig = await startRig();
});

after(() => stopRig(rig));

test('the lap end after a switch to slope is announced, and its end is no finished workout', async () => {
  const origin = rig.server.origin;
  const route = await rideShortRoute(origin, 0.4);
  await startWorkout(origin);
  const desk = await openInterface(rig.browser, origin, { viewport: DESKTOP });
  const phone = await openInterface(rig.browser, origin, { viewport: PHONE });
  await showPanel(phone, '训练');
  await waitFor(async () => (await liveState(origin)).workout.stageElapsed >= 2, { what: 'the warm-up under way' });

  await desk.page.getByRole('radio', { name: '坡度模拟' }).click();
  await waitFor(async () => (await liveState(origin)).workout.mode === 'slope', { what: 'slope mode' });
  const doc = await liveState(origin);
  const lapEnd = doc.recording.telemetry.endDistanceKm;
  assert.ok(lapEnd > doc.recording.telemetry.totalDistanceKm && lapEnd <= route.km + 1e-9, `lap end ${lapEnd} km`);

  for (const { page } of [desk, phone]) {
    // Where the ride ends, in km from here, as it happens.
    const ahead = page.getByTestId('ride-end-ahead');
    await ahead.waitFor();
    const km = Number((await ahead.innerText()).match(/([\d.]+) km/)[1]);
    assert.match(await ahead.innerText(), /^本圈终点结束骑行/);
    assert.ok(km > 0 && km <= route.km, `${km} km ahead`);
    // The workout waits: its stage, the time left, and how to go on with it.
    const held = page.getByTestId('held-workout');
    assert.match(
      await held.innerText(),
      /甜区 3×10[\s\S]*热身[\s\S]*阶段剩余 \d+:\d\d[\s\S]*全部剩余 4\d:\d\d[\s\S]*切回 ERG 继续/,
    );
  }
  await desk.page.screenshot({ path: screenshotPath('ride-slope-held') });
  await phone.page.screenshot({ path: screenshotPath('ride-slope-phone-held') });

  // The lap end ends the ride with the workout still in its warm-up.
  for (const { page } of [desk, phone]) {
    const finish = page.getByRole('dialog', { name: '骑行已结束' });
    await finish.getByTestId('finish-ended').filter({ hasText: '已到路线终点' }).waitFor();
    assert.match(await finish.innerText(), /课表「甜区 3×10」未完成（停在「热身」）/);
  }
  const ended = await liveState(origin);
  assert.equal(ended.recording.state, 'pending_save');
  assert.equal(ended.workout.state, 'completed');
  for (const { page } of [desk, phone]) {
    await page.getByTestId('workout-state').filter({ hasText: '已到路线终点' }).waitFor();
    assert.match(await page.getByTestId('workout-outcome').innerText(), /已到路线终点，骑行结束/);
    assert.equal(await page.getByText('课程已完成').count(), 0);
  }
  await desk.page.screenshot({ path: screenshotPath('ride-slope-lap-end') });
  await phone.page.screenshot({ path: screenshotPath('ride-slope-phone-lap-end') });
  assert.deepEqual([...desk.problems, ...phone.problems], []);
  await desk.context.close();
  await phone.context.close();
});
