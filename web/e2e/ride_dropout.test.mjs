// A trainer that drops out in the middle of a workout and comes back, over
// the fake BlueZ, on a desktop and a phone screen: the page says what goes on
// in its own words (never the Bluetooth library's), offers nothing that
// cannot work while the trainer is gone, and says afterwards, on whichever
// panel is open, why the workout stopped and that the ride goes on.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import {
  DESKTOP,
  PHONE,
  libraryIdentifiers,
  liveState,
  loseTrainerMidWorkout,
  returnDevice,
  showPanel,
  startRig,
  stopRig,
} from './riding.mjs';
import { openInterface, screenshotPath, waitFor } from './support.mjs';

let rig;

before(async () => {
  rig = await startRig();
});

after(() => stopRig(rig));

test('a trainer dropout and its return read as what happens, never as a library error', async () => {
  const desk = await openInterface(rig.browser, rig.server.origin, { viewport: DESKTOP });
  const phone = await openInterface(rig.browser, rig.server.origin, { viewport: PHONE });
  await loseTrainerMidWorkout(rig);
  const gone = await liveState(rig.server.origin);
  assert.match(gone.sensors.trainer.status.detail, /le-connection-abort-by-local/, 'the fake fails as BlueZ does');

  // While the trainer is away: what happens and what will happen, no retry that cannot reach it.
  await showPanel(phone, '数据');
  for (const { page } of [desk, phone]) {
    const banner = page.getByTestId('trainer-gone');
    await banner.waitFor();
    assert.match(await banner.innerText(), /正在自动重连[\s\S]*重连后会先释放阻力[\s\S]*这次骑行不会结束/);
    assert.equal(await page.getByRole('button', { name: '重试释放阻力' }).count(), 0);
    assert.deepEqual(await libraryIdentifiers(page), []);
  }
  await desk.page.getByTestId('workout-state').filter({ hasText: '骑行台已断开' }).waitFor();
  assert.equal(await desk.page.getByRole('button', { name: '开始训练' }).isDisabled(), true);
  await desk.page.getByText('骑行台重连并释放阻力后才能开始').waitFor();
  await desk.page.screenshot({ path: screenshotPath('ride-dropout-gone') });
  await phone.page.screenshot({ path: screenshotPath('ride-dropout-phone-gone') });

  // The Bluetooth dialog says it in a sentence too; BlueZ's own words wait in the tooltip.
  await desk.page.getByRole('button', { name: '骑行台', exact: true }).click();
  const slot = desk.page.getByTestId('slot-trainer');
  await slot.filter({ hasText: '蓝牙连接被中断' }).waitFor();
  assert.match(await slot.locator('[title]').getAttribute('title'), /le-connection-abort-by-local/);
  assert.deepEqual(await libraryIdentifiers(desk.page), []);
  await desk.page.getByRole('dialog', { name: '蓝牙设备' }).getByRole('button', { name: '关闭' }).click();

  // Back again: the release is written first, the workout has stopped, and the page says why.
  returnDevice(rig.bus);
  await waitFor(async () => (await liveState(rig.server.origin)).workout.state === 'stopped', {
    what: 'workout stopped after the release',
  });
  // The phone still shows its figures: they say it, as the training panel does.
  const told = phone.page.getByTestId('cockpit-outcome');
  await told.filter({ hasText: '这次骑行没有结束' }).waitFor();
  assert.match(await told.innerText(), /骑行台连接中断过.*训练已停止.*阻力已释放/);
  await phone.page.getByTestId('trainer-gone').waitFor({ state: 'detached' });
  await phone.page.screenshot({ path: screenshotPath('ride-dropout-phone-back-figures') });
  assert.equal(await desk.page.getByTestId('cockpit-outcome').isVisible(), false, 'said once on the desktop');
  assert.equal(await desk.page.getByTestId('map-outcome').isVisible(), false, 'said once on the desktop');
  // The map alone says it too.
  await showPanel(phone, '地图');
  await phone.page.getByTestId('map-outcome').filter({ hasText: '这次骑行没有结束' }).waitFor();
  await phone.page.screenshot({ path: screenshotPath('ride-dropout-phone-back-map') });
  await showPanel(phone, '训练');
  assert.equal(await phone.page.getByTestId('map-outcome').isVisible(), false);
  for (const { page } of [desk, phone]) {
    const outcome = page.getByTestId('workout-outcome');
    await outcome.filter({ hasText: '这次骑行没有结束' }).waitFor();
    assert.match(await outcome.innerText(), /骑行台连接中断过.*训练已停止.*阻力已释放/);
    await page.getByTestId('trainer-gone').waitFor({ state: 'detached' });
    assert.deepEqual(await libraryIdentifiers(page), []);
  }
  const back = await liveState(rig.server.origin);
  assert.equal(back.workout.release, 'written');
  assert.equal(back.recording.armed, true, 'the ride goes on');
  await desk.page.screenshot({ path: screenshotPath('ride-dropout-back') });
  await phone.page.screenshot({ path: screenshotPath('ride-dropout-phone-back') });
  assert.deepEqual([...desk.problems, ...phone.problems], []);
  await desk.context.close();
  await phone.context.close();
});
