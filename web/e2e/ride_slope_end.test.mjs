// A switch to 坡度 in the middle of a workout on a short route, on a desktop
// and a phone screen: with the lap end less than a minute away the switch
// says first that the ride will end there; then the panel says where the ride
// will end and keeps the workout in view while it waits; at the lap end the
// panel and the finish dialog say the route's end was reached, not that the
// workout was done, also when the trainer confirms that end's release only
// after it has come back.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import {
  DESKTOP,
  PHONE,
  RELEASE_PAGE,
  dropDevice,
  liveState,
  refuseTrainerWrites,
  returnDevice,
  rideShortRoute,
  setTrainerPower,
  showPanel,
  startRig,
  startWorkout,
  stopRig,
} from './riding.mjs';
import { openInterface, postJson, screenshotPath, waitFor } from './support.mjs';

let rig;

before(async () => {
  rig = await startRig();
});

after(() => stopRig(rig));

/** Seconds until the end of the lap the rider is on, at the speed of the moment (Infinity standing still). */
async function lapEndSeconds(origin, routeKm) {
  const { totalDistanceKm, speedKmh } = (await liveState(origin)).recording.telemetry;
  const ahead = (Math.floor(totalDistanceKm / routeKm) + 1) * routeKm - totalDistanceKm;
  return speedKmh > 0 ? (ahead / speedKmh) * 3600 : Infinity;
}

/** Whether the rider is on an outward lap, uphill (the short route is ridden there and back). */
async function outwardLap(origin, routeKm) {
  return Math.floor((await liveState(origin)).recording.telemetry.totalDistanceKm / routeKm) % 2 === 0;
}

/** The end of the lap the rider is on, whichever lap a slow machine has reached by now. */
function assertLapEnd(telemetry, routeKm) {
  const { endDistanceKm: lapEnd, totalDistanceKm: ridden } = telemetry;
  const laps = lapEnd / routeKm;
  assert.ok(
    Math.abs(laps - Math.round(laps)) < 0.01 && lapEnd > ridden && lapEnd - ridden <= routeKm + 0.001,
    `lap end ${lapEnd} km after ${ridden} km of laps of ${routeKm} km`,
  );
}

test('the lap end after a switch to slope is announced, and its end is no finished workout', async () => {
  const origin = rig.server.origin;
  // A lap of about a minute and a half at the fake trainer's speed.
  const route = await rideShortRoute(origin, 0.6);
  await startWorkout(origin);
  const desk = await openInterface(rig.browser, origin, { viewport: DESKTOP });
  const phone = await openInterface(rig.browser, origin, { viewport: PHONE });
  await showPanel(phone, '训练');
  await waitFor(async () => (await liveState(origin)).workout.stageElapsed >= 2, { what: 'the warm-up under way' });

  // Early in an outward lap (the route is ridden there and back), so that the lap end is too far
  // to ask first. The rider then eases off to a crawl uphill, so that the screens are read before
  // the lap end however slow this machine is.
  await waitFor(async () => (await lapEndSeconds(origin, route.km)) > 70 && (await outwardLap(origin, route.km)), {
    what: 'an outward lap begun',
    timeoutMs: 600_000, // a round trip takes over two minutes
  });
  setTrainerPower(rig.bus, 20);
  const switched = await postJson(origin, '/api/workout/command', { action: 'switch_mode', mode: 'slope' });
  assert.equal(switched.status, 200, JSON.stringify(switched.body));
  await waitFor(async () => (await liveState(origin)).workout.mode === 'slope', { what: 'slope mode' });
  assertLapEnd((await liveState(origin)).recording.telemetry, route.km);

  for (const { page } of [desk, phone]) {
    await page.getByTestId('workout-state').filter({ hasText: '坡度模拟进行中' }).waitFor();
    // Where the ride ends, in km from here, as it happens.
    const ahead = page.getByTestId('ride-end-ahead');
    await ahead.waitFor();
    const km = Number((await ahead.innerText()).match(/([\d.]+) km/)[1]);
    assert.match(await ahead.innerText(), /^本圈终点结束骑行/);
    assert.ok(km > 0 && km <= route.km, `${km} km ahead`);
    // The workout waits: its stage, the time left, and the button that goes on with it.
    const held = page.getByTestId('held-workout');
    assert.match(await held.innerText(), /甜区 3×10[\s\S]*热身[\s\S]*阶段剩余 \d+:\d\d[\s\S]*全部剩余 \d+:\d\d/);
    assert.equal(await held.getByRole('button', { name: '切回 ERG 继续课表' }).isEnabled(), true);
  }
  await desk.page.screenshot({ path: screenshotPath('ride-slope-held') });
  await phone.page.screenshot({ path: screenshotPath('ride-slope-phone-held') });
  setTrainerPower(rig.bus, 200);

  // The lap end ends the ride with the workout still in its warm-up.
  for (const { page } of [desk, phone]) {
    const finish = page.getByRole('dialog', { name: '骑行已结束' });
    await finish.getByTestId('finish-ended').filter({ hasText: '已到路线终点' }).waitFor();
    assert.match(await finish.innerText(), /课表「甜区 3×10」未完成（停在「热身」）/);
  }
  const ended = await liveState(origin);
  assert.equal(ended.recording.state, 'pending_save');
  assert.equal(ended.workout.state, 'completed');
  assert.equal(ended.workout.endReason, 'route-end');
  for (const { page } of [desk, phone]) {
    await page.getByTestId('workout-state').filter({ hasText: '已到路线终点' }).waitFor();
    assert.match(await page.getByTestId('workout-outcome').innerText(), /已到路线终点，骑行结束/);
    assert.equal(await page.getByText('课表已完成').count(), 0);
  }
  await desk.page.screenshot({ path: screenshotPath('ride-slope-lap-end') });
  await phone.page.screenshot({ path: screenshotPath('ride-slope-phone-lap-end') });
  assert.deepEqual([...desk.problems, ...phone.problems], []);
  await desk.context.close();
  await phone.context.close();
});

test('a switch to slope near the lap end asks first; a lap end confirmed after the trainer comes back is the route’s end', async () => {
  const own = await startRig();
  try {
    const origin = own.server.origin;
    const route = await rideShortRoute(origin, 0.4);
    await startWorkout(origin);
    // The lap end's release is refused three times: it stays owed until the trainer comes back.
    refuseTrainerWrites(own.bus, 3, RELEASE_PAGE);
    const desk = await openInterface(own.browser, origin, { viewport: DESKTOP });
    const phone = await openInterface(own.browser, origin, { viewport: PHONE });
    await showPanel(phone, '训练');
    await desk.page.getByTestId('workout-state').filter({ hasText: '训练进行中' }).waitFor();

    // Less than a minute from the lap end, the switch says first that the ride will end there. The
    // rider then crawls uphill, so that the lap end is still ahead when the answer comes on a slow machine.
    await waitFor(async () => (await lapEndSeconds(origin, route.km)) < 45 && (await outwardLap(origin, route.km)), {
      what: 'the lap end near, uphill',
      timeoutMs: 600_000, // a round trip takes about a minute
    });
    await desk.page.getByRole('radio', { name: '坡度模拟' }).click();
    setTrainerPower(own.bus, 20);
    const question = desk.page.getByRole('group', { name: '切换到坡度模拟？' });
    const told = (await question.innerText()).match(
      /坡度模拟会在本圈终点结束骑行，终点在前方 (0\.\d\d) km（约 \d+ 秒）/,
    );
    assert.ok(told, await question.innerText());
    const toldEndKm = (await liveState(origin)).recording.telemetry.totalDistanceKm + Number(told[1]);
    await desk.page.screenshot({ path: screenshotPath('ride-slope-question') });
    assert.equal((await liveState(origin)).workout.mode, 'erg', 'nothing switched before the answer');
    await question.getByRole('button', { name: '切换，骑到终点结束' }).click();
    await waitFor(async () => (await liveState(origin)).workout.mode === 'slope', { what: 'slope mode' });
    const switched = (await liveState(origin)).recording.telemetry;
    assertLapEnd(switched, route.km);
    // The lap end told is the one the switch meets (the question's figure has two decimals, and the
    // crawling rider may have moved a few metres between the page's reading and the test's).
    assert.ok(
      Math.abs(switched.endDistanceKm - toldEndKm) < 0.02,
      `told ${toldEndKm} km, met ${switched.endDistanceKm} km`,
    );
    setTrainerPower(own.bus, 200);

    await waitFor(async () => (await liveState(origin)).workout.state === 'release-unconfirmed', {
      what: 'the lap end with its release owed',
    });
    dropDevice(own.bus);
    await waitFor(async () => (await liveState(origin)).sensors.trainer?.status?.state === 'searching', {
      what: 'the trainer gone',
    });
    returnDevice(own.bus);
    await waitFor(async () => (await liveState(origin)).workout.state === 'completed', {
      what: 'the release written once the trainer is back',
    });
    // The ride tick parks the ride the workout ended.
    await waitFor(async () => (await liveState(origin)).recording.state === 'pending_save', {
      what: 'the ride parked',
    });
    const ended = await liveState(origin);
    assert.equal(ended.workout.endReason, 'route-end');
    assert.equal(ended.workout.detail, '骑行台重连后已释放阻力');

    for (const { page } of [desk, phone]) {
      const finish = page.getByRole('dialog', { name: '骑行已结束' });
      await finish.getByTestId('finish-ended').filter({ hasText: '已到路线终点' }).waitFor();
      assert.match(await finish.innerText(), /已到路线终点，骑行结束。课表「甜区 3×10」未完成/);
      await page.getByTestId('workout-state').filter({ hasText: '已到路线终点' }).waitFor();
      assert.equal(await page.getByText('课表已完成').count(), 0);
    }
    await desk.page.screenshot({ path: screenshotPath('ride-slope-lap-end-late-release') });
    await phone.page.screenshot({ path: screenshotPath('ride-slope-phone-lap-end-late-release') });
    assert.deepEqual([...desk.problems, ...phone.problems], []);
  } finally {
    await stopRig(own);
  }
});
