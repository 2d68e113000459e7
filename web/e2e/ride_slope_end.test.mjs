// A switch to 坡度 in the middle of a workout on a short route, on a desktop
// and a phone screen: with the lap end less than a minute away the switch
// says first that the ride will end there; then the panel says where the ride
// will end and keeps the workout in view while it waits; at the lap end the
// panel and the finish dialog say the route's end was reached, not that the
// workout was done, also when the trainer confirms that end's release only
// after it has come back.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  DESKTOP,
  PHONE,
  RELEASE_PAGE,
  dropDevice,
  liveState,
  pageWhileWorkoutRuns,
  refuseTrainerWrites,
  repeatedOnceOnStall,
  returnDevice,
  rideShortRoute,
  setTrainerPower,
  showPanel,
  startWorkout,
  whileWorkoutRuns,
  workoutCommand,
} from './riding.mjs';
import { openInterface, screenshotPath, waitFor } from './support.mjs';

/** Seconds until the end of the lap the rider is on in the live state `doc`, at its speed (Infinity standing still). */
function lapEndSeconds(doc, routeKm) {
  const { totalDistanceKm, speedKmh } = doc.recording.telemetry;
  const ahead = (Math.floor(totalDistanceKm / routeKm) + 1) * routeKm - totalDistanceKm;
  return speedKmh > 0 ? (ahead / speedKmh) * 3600 : Infinity;
}

/** Whether the rider is on an outward lap, uphill, in `doc` (the short route is ridden there and back). */
const outwardLap = (doc, routeKm) => Math.floor(doc.recording.telemetry.totalDistanceKm / routeKm) % 2 === 0;

/**
 * The end of the lap the rider is on in the live state `doc`, whichever lap a
 * slow machine has reached by then: ahead of the rider, or reached in that
 * same state when the workout shows the route's end.
 */
function assertLapEnd(doc, routeKm) {
  const { endDistanceKm: lapEnd, totalDistanceKm: ridden } = doc.recording.telemetry;
  const laps = lapEnd / routeKm;
  const ahead = lapEnd > ridden || (doc.workout.endReason === 'route-end' && Math.abs(lapEnd - ridden) < 0.001);
  assert.ok(
    Math.abs(laps - Math.round(laps)) < 0.01 && ahead && lapEnd - ridden <= routeKm + 0.001,
    `lap end ${lapEnd} km after ${ridden} km of laps of ${routeKm} km (workout ${doc.workout.state}, ${doc.workout.endReason})`,
  );
}

test('the lap end after a switch to slope is announced, and its end is no finished workout', () =>
  repeatedOnceOnStall(async (rig) => {
    const origin = rig.server.origin;
    // A lap of about a minute and a half at the fake trainer's speed.
    const route = await rideShortRoute(origin, 0.6);
    await startWorkout(origin);
    const desk = await openInterface(rig.browser, origin, { viewport: DESKTOP });
    const phone = await openInterface(rig.browser, origin, { viewport: PHONE });
    await showPanel(phone, '训练');
    await whileWorkoutRuns(origin, 'the warm-up under way', (doc) => doc.workout.stageElapsed >= 2);

    // Early in an outward lap (the route is ridden there and back), so that the lap end is too far
    // to ask first. The rider then eases off to a crawl uphill, so that the screens are read before
    // the lap end however slow this machine is.
    await whileWorkoutRuns(
      origin,
      'an outward lap begun',
      (doc) => lapEndSeconds(doc, route.km) > 70 && outwardLap(doc, route.km),
      { timeoutMs: 600_000 }, // a round trip takes over two minutes
    );
    setTrainerPower(rig.bus, 20);
    await workoutCommand(origin, { action: 'switch_mode', mode: 'slope' });
    assertLapEnd(await whileWorkoutRuns(origin, 'slope mode', (doc) => doc.workout.mode === 'slope'), route.km);

    for (const { page } of [desk, phone]) {
      await pageWhileWorkoutRuns(origin, '坡度模拟进行中', () =>
        page.getByTestId('workout-state').filter({ hasText: '坡度模拟进行中' }).waitFor(),
      );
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
      await pageWhileWorkoutRuns(
        origin,
        'the lap end',
        () => finish.getByTestId('finish-ended').filter({ hasText: '已到路线终点' }).waitFor(),
        { expectedEnd: 'route-end' },
      );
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
  }));

test('a switch to slope near the lap end asks first; a lap end confirmed after the trainer comes back is the route’s end', () =>
  repeatedOnceOnStall(async (rig) => {
    const origin = rig.server.origin;
    const route = await rideShortRoute(origin, 0.4);
    await startWorkout(origin);
    // The lap end's release is refused three times: it stays owed until the trainer comes back.
    refuseTrainerWrites(rig.bus, 3, RELEASE_PAGE);
    const desk = await openInterface(rig.browser, origin, { viewport: DESKTOP });
    const phone = await openInterface(rig.browser, origin, { viewport: PHONE });
    await showPanel(phone, '训练');
    await pageWhileWorkoutRuns(origin, '训练进行中', () =>
      desk.page.getByTestId('workout-state').filter({ hasText: '训练进行中' }).waitFor(),
    );

    // Less than a minute from the lap end, the switch says first that the ride will end there. The
    // rider then crawls uphill, so that the lap end is still ahead when the answer comes on a slow machine.
    await whileWorkoutRuns(
      origin,
      'the lap end near, uphill',
      (doc) => lapEndSeconds(doc, route.km) < 45 && outwardLap(doc, route.km),
      { timeoutMs: 600_000 }, // a round trip takes about a minute
    );
    await desk.page.getByRole('radio', { name: '坡度模拟' }).click();
    setTrainerPower(rig.bus, 20);
    const question = desk.page.getByRole('group', { name: '切换到坡度模拟？' });
    await pageWhileWorkoutRuns(origin, 'the question', () => question.waitFor());
    // What the question says and the distance the page had ridden when it said it, read at once.
    const shown = await question.evaluate((node) => ({
      text: node.innerText,
      riddenKm: document.querySelector('[data-testid="cockpit-distance"]')?.textContent,
    }));
    const told = shown.text.match(/坡度模拟会在本圈终点结束骑行，终点在前方 (0\.\d\d) km（约 \d+ 秒）/);
    assert.ok(told, shown.text);
    const toldEndKm = Number(shown.riddenKm) + Number(told[1]);
    await desk.page.screenshot({ path: screenshotPath('ride-slope-question') });
    assert.equal((await liveState(origin)).workout.mode, 'erg', 'nothing switched before the answer');
    await question.getByRole('button', { name: '切换，骑到终点结束' }).click();
    const switched = await whileWorkoutRuns(origin, 'slope mode', (doc) => doc.workout.mode === 'slope', {
      expectedEnd: 'route-end',
    });
    assertLapEnd(switched, route.km);
    // The lap end told is the one the switch meets; both figures the page showed have two decimals.
    const metEndKm = switched.recording.telemetry.endDistanceKm;
    assert.ok(Math.abs(metEndKm - toldEndKm) <= 0.0101, `told ${toldEndKm} km, met ${metEndKm} km`);
    setTrainerPower(rig.bus, 200);

    await whileWorkoutRuns(
      origin,
      'the lap end with its release owed',
      (doc) => doc.workout.state === 'release-unconfirmed',
      { expectedEnd: 'route-end' },
    );
    dropDevice(rig.bus);
    await waitFor(async () => (await liveState(origin)).sensors.trainer?.status?.state === 'searching', {
      what: 'the trainer gone',
    });
    returnDevice(rig.bus);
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
  }));
