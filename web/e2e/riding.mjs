// Shared steps of the ride-flow browser tests: the program over the fake
// BlueZ with a browser, the fake trainer connected through the device API,
// the interface open on a desktop and a phone screen at once, and the phone's
// panel switch.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import {
  getJson,
  launchBrowser,
  openInterface,
  postJson,
  startFakeBluez,
  startTorvi,
  stopAll,
  tempDir,
  waitFor,
  watchStalls,
} from './support.mjs';

/**
 * The program on a fresh data folder (`prepare` may fill it first) over the
 * fake BlueZ, and a browser; `launcher` runs the program as startTorvi's does.
 */
export async function startRig(prepare = () => {}, { launcher } = {}) {
  const rig = { dir: tempDir('torvi-e2e-rider-flow-') };
  try {
    rig.bus = await startFakeBluez(rig.dir.path);
    const dataDir = join(rig.dir.path, 'data');
    mkdirSync(dataDir);
    prepare(dataDir);
    rig.server = await startTorvi({ dataDir, env: { DBUS_SYSTEM_BUS_ADDRESS: rig.bus.address }, launcher });
    rig.browser = await launchBrowser();
    return rig;
  } catch (error) {
    await stopRig(rig);
    throw error;
  }
}

export const stopRig = (rig) =>
  rig && stopAll({ browser: rig.browser, server: rig.server, fakes: [rig.bus], dir: rig.dir });

/**
 * Runs `scenario(rig)` on a rig of its own (`prepare` fills its data folder).
 * A failure during a stall of the machine (stall_rule.mjs: this test and a
 * process outside the program both held back, or the kernel's CPU pressure,
 * in the step that failed) may be the machine's doing: the scenario then runs
 * once more from the start on a fresh rig. Any other failure, a stall only
 * the program shows among them, is a fault and fails at once. Each failed
 * run prints its cause.
 */
export async function repeatedOnceOnStall(scenario, { prepare } = {}) {
  const runs = [];
  for (let run = 1; ; run++) {
    const rig = await startRig(prepare);
    const stalls = watchStalls();
    try {
      await scenario(rig);
      return;
    } catch (error) {
      const verdict = stalls.verdict(rig, Date.now());
      const last = !verdict.repeat || run === 2;
      console.log(`Run ${run} failed (${last ? 'no repeat' : 'once more from the start'}): ${verdict.cause}`);
      runs.push(`Run ${run}: ${error.message}\n  ${verdict.cause}`);
      if (last) throw new Error(runs.join('\n'), { cause: error });
    } finally {
      stalls.stop();
      await stopRig(rig);
    }
  }
}

export const DESKTOP = { width: 1440, height: 900 };
export const PHONE = { width: 390, height: 844 };

export const liveState = (origin) => getJson(origin, '/api/sensors');

/** Connects the fake BlueZ's trainer unless it is connected already. */
export async function connectTrainer(origin) {
  if ((await liveState(origin)).sensors.trainer?.status?.state === 'ready') return;
  const scan = await postJson(origin, '/api/ble/scan', { slot: 'trainer' });
  const trainer = scan.body.devices.find((d) => d.name === 'Fake Trainer');
  const connect = await postJson(origin, '/api/ble/connect', { slot: 'trainer', id: trainer.id });
  assert.ok([202, 204].includes(connect.status), `connect answered ${connect.status}`);
  await waitFor(async () => (await liveState(origin)).sensors.trainer?.status?.state === 'ready', {
    what: 'trainer ready',
  });
}

/** Both screens, each waiting until the trainer's 200 W shows. */
export async function openBoth(browser, origin) {
  const desk = await openInterface(browser, origin, { viewport: DESKTOP });
  const phone = await openInterface(browser, origin, { viewport: PHONE });
  for (const { page } of [desk, phone]) await page.getByTestId('power').filter({ hasText: /^200$/ }).waitFor();
  return { desk, phone };
}

/** Switches the phone's single panel. */
export const showPanel = (phone, name) => phone.page.getByRole('radio', { name, exact: true }).click();

// The states a rider meets around a workout, each reachable from a test -----

/** The fake BlueZ's devices by their role. */
export const FAKE_DEVICES = { trainer: 'F0:00:00:00:00:03', heart: 'F0:00:00:00:00:01' };

/** A short straight GPX route of about `km` kilometres, climbing gently. */
export function shortRouteGpx(km = 0.4, name = '短坡') {
  const steps = Math.round(km / 0.0111);
  const points = Array.from(
    { length: steps + 1 },
    (_, i) =>
      `<trkpt lat="${(39.9 + i * 1e-4).toFixed(6)}" lon="116.300000"><ele>${(100 + i * 0.3).toFixed(1)}</ele></trkpt>`,
  );
  return `<?xml version="1.0" encoding="UTF-8"?>\n<gpx version="1.1" creator="e2e" xmlns="http://www.topografix.com/GPX/1/1"><trk><name>${name}</name><trkseg>\n${points.join('\n')}\n</trkseg></trk></gpx>\n`;
}

/** Imports the short route and makes it the active one; answers its id and length. */
export async function rideShortRoute(origin, km = 0.4) {
  const imported = await postJson(origin, '/api/routes/import-gpx', { filename: 'short.gpx', gpx: shortRouteGpx(km) });
  assert.equal(imported.status, 200, JSON.stringify(imported.body));
  const selected = await postJson(origin, '/api/routes/select', { routeId: imported.body.routeId });
  assert.equal(selected.status, 200, JSON.stringify(selected.body));
  return { id: imported.body.routeId, km: imported.body.route.distanceKm };
}

/** How a workout that has ended (or owes the release of its end) ended, in words for a failure; null while it goes on. */
export function workoutEnd(workout) {
  if (!['stopped', 'failed', 'completed', 'release-unconfirmed'].includes(workout.state)) return null;
  const stalled = workout.stalledSeconds === undefined ? '' : `, ${workout.stalledSeconds} s`;
  return `the workout ended (${workout.state}, ${workout.endReason ?? 'no end reason'}${stalled}: ${workout.detail})`;
}

/**
 * Waits until `check(doc)` holds for a live state `doc` and answers that
 * state; a workout that ends meanwhile (other than by `expectedEnd`) ends the
 * wait with a failure that says how, instead of waiting in vain.
 */
export function whileWorkoutRuns(origin, what, check, { expectedEnd, timeoutMs } = {}) {
  return waitFor(
    async () => {
      const doc = await liveState(origin);
      const end = doc.workout.endReason === expectedEnd ? null : workoutEnd(doc.workout);
      if (end) throw new Error(`${end} while waiting for ${what}`);
      return check(doc) && doc;
    },
    { what, timeoutMs },
  );
}

/** Runs `wait` (for what a page shows of a running workout), ending it early as `whileWorkoutRuns` does. */
export async function pageWhileWorkoutRuns(origin, what, wait, options = {}) {
  let waiting = true;
  const watch = (async () => {
    while (waiting) {
      await whileWorkoutRuns(origin, what, () => true, options);
      await sleep(500);
    }
  })();
  try {
    return await Promise.race([wait(), watch]);
  } finally {
    waiting = false;
  }
}

/** A workout command through the API that must be taken; a refusal says how the workout stood. */
export async function workoutCommand(origin, command) {
  const answer = await postJson(origin, '/api/workout/command', command);
  if (answer.status !== 200) {
    const { workout } = await liveState(origin);
    throw new Error(
      `${command.action} answered ${answer.status} ${JSON.stringify(answer.body)}; ${workoutEnd(workout) ?? `the workout is ${workout.state}`}`,
    );
  }
  return answer;
}

/** A session to ride in, whatever the last test left: a parked ride is kept, an ended one left behind. */
export async function freshSession(origin) {
  const { state, sessionId } = (await liveState(origin)).recording;
  if (state !== 'pending_save' && state !== 'finished') return;
  if (state === 'pending_save') await postJson(origin, '/api/recording/finish', { sessionId, choice: 'local' });
  assert.equal((await postJson(origin, '/api/recording/new')).status, 200);
}

/** Starts a workout through the API and waits until it runs. */
export async function startWorkout(origin, { workoutId = 'sweet-spot-3x10', mode = 'erg' } = {}) {
  await connectTrainer(origin);
  const selected = await postJson(origin, '/api/workouts/select', { workoutId });
  assert.equal(selected.status, 200, JSON.stringify(selected.body));
  await workoutCommand(origin, { action: 'start', mode, workoutId });
  await whileWorkoutRuns(origin, 'workout running', (doc) => doc.workout.state === 'running');
}

/** A workout held in slope mode: ERG for a few seconds, then 坡度 through the API. */
export async function holdWorkoutInSlope(origin) {
  await startWorkout(origin);
  await whileWorkoutRuns(origin, 'workout under way', (doc) => doc.workout.stageElapsed >= 2);
  await workoutCommand(origin, { action: 'switch_mode', mode: 'slope' });
  await whileWorkoutRuns(origin, 'slope mode', (doc) => doc.workout.mode === 'slope');
}

/** The FE-C page of a release (basic resistance 0 %). */
export const RELEASE_PAGE = 0x30;

/** The fake trainer refuses its next `count` writes of FE-C page `page`. */
export const refuseTrainerWrites = (bus, count, page) =>
  bus.call('RefuseTrainerWrites', `uint32:${count}`, `int32:${page}`);

/** The fake trainer reports `watts` from now on (200 at start): the rider eases off or speeds up. */
export const setTrainerPower = (bus, watts) => bus.call('SetTrainerPower', `uint16:${watts}`);

/** The trainer's link drops and every reconnection fails as BlueZ's does, until `returnDevice`. */
export const dropDevice = (bus, slot = 'trainer') => bus.call('DropDevice', `string:${FAKE_DEVICES[slot]}`);
export const returnDevice = (bus, slot = 'trainer') => bus.call('RestoreDevice', `string:${FAKE_DEVICES[slot]}`);

/** A workout runs and the trainer is gone: its slot searches with BlueZ's own error text. */
export async function loseTrainerMidWorkout(rig) {
  await startWorkout(rig.server.origin);
  dropDevice(rig.bus);
  await waitFor(
    async () => {
      const doc = await liveState(rig.server.origin);
      const status = doc.sensors.trainer?.status;
      return (
        status?.state === 'searching' &&
        /[a-z]-[a-z]/.test(status.detail) &&
        doc.workout.state === 'release-unconfirmed'
      );
    },
    { what: 'trainer gone, its release owed' },
  );
}

/** Connects the fake heart strap unless it is connected already. */
export async function connectStrap(origin) {
  if ((await liveState(origin)).sensors.heart?.status?.state === 'ready') return;
  const scan = await postJson(origin, '/api/ble/scan', { slot: 'heart' });
  const strap = scan.body.devices.find((d) => d.name === 'Fake HRM');
  await postJson(origin, '/api/ble/connect', { slot: 'heart', id: strap.id });
  await waitFor(async () => (await liveState(origin)).sensors.heart?.status?.state === 'ready', {
    what: 'strap ready',
  });
}

/**
 * A ride in progress with the trainer and the strap, then the program killed
 * (no shutdown of its own) and started again on the same port and data;
 * `whileRiding` runs just before the kill.
 */
export async function restartMidRide(rig, whileRiding = async () => {}) {
  const origin = rig.server.origin;
  await connectStrap(origin);
  await startWorkout(origin);
  await waitFor(async () => (await liveState(origin)).recording.activeSeconds >= 3, { what: 'recorded seconds' });
  const session = (await liveState(origin)).recording.sessionId;
  await whileRiding(session);
  const child = rig.server.process;
  const gone = new Promise((done) => child.once('exit', done));
  child.kill('SIGKILL');
  await gone;
  await rig.server.start();
  return session;
}

/** The program goes away (a clean stop); `rig.server.start()` brings it back. */
export const goOffline = (rig) => rig.server.stop();

/**
 * Latin-letter runs on the page that read as a library's error identifier
 * ("le-connection-abort-by-local", "org.bluez.Error.Failed", "Already Connected").
 */
export async function libraryIdentifiers(page) {
  const text = await page.evaluate(() => document.body.innerText);
  return (
    text.match(/[a-z]+-[a-z]+(?:-[a-z]+)*|org\.[a-z]+|\bError\b|Already|abort|deadline|timed out|channel closed/gi) ??
    []
  );
}
