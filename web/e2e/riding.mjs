// Shared steps of the ride-flow browser tests: the program over the fake
// BlueZ with a browser, the fake trainer connected through the device API,
// the interface open on a desktop and a phone screen at once, and the phone's
// panel switch.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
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
} from './support.mjs';

/** The program on a fresh data folder (`prepare` may fill it first) over the fake BlueZ, and a browser. */
export async function startRig(prepare = () => {}) {
  const rig = { dir: tempDir('torvi-e2e-rider-flow-') };
  try {
    rig.bus = await startFakeBluez(rig.dir.path);
    const dataDir = join(rig.dir.path, 'data');
    mkdirSync(dataDir);
    prepare(dataDir);
    rig.server = await startTorvi({ dataDir, env: { DBUS_SYSTEM_BUS_ADDRESS: rig.bus.address } });
    rig.browser = await launchBrowser();
    return rig;
  } catch (error) {
    await stopRig(rig);
    throw error;
  }
}

export const stopRig = (rig) =>
  rig && stopAll({ browser: rig.browser, server: rig.server, fakes: [rig.bus], dir: rig.dir });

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
