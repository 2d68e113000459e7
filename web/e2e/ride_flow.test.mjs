// The rider's flow around one ride against the fake BlueZ, on a desktop and
// a phone screen at once: start, switch mode, stop (asked once), save, and
// ride again from the same control.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { connectTrainer, liveState, openBoth, showPanel, startRig, stopRig } from './riding.mjs';
import { getJson, screenshotPath, waitFor } from './support.mjs';

let rig;
let server;
let browser;

before(async () => {
  rig = await startRig();
  ({ server, browser } = rig);
});

after(() => stopRig(rig));

const sensors = () => liveState(server.origin);

test('start, switch mode, stop asked once, save locally and ride again', async () => {
  await connectTrainer(server.origin);
  const { desk, phone } = await openBoth(browser, server.origin);

  // The trainer is ready and the rider pedals: the page says what to press.
  await desk.page.getByTestId('workout-state').filter({ hasText: '准备就绪 · 点「开始训练」开始' }).waitFor();
  await phone.page.locator('.cockpit .hint').filter({ hasText: '尚未记录' }).click();
  await phone.page.getByTestId('workout-state').filter({ hasText: '准备就绪 · 点「开始训练」开始' }).waitFor();
  await showPanel(phone, '数据');

  await desk.page.getByRole('option', { name: /有氧耐力 45/ }).click();
  await waitFor(async () => (await getJson(server.origin, '/api/workouts')).activeWorkoutId === 'endurance-45', {
    what: 'workout selected',
  });
  await desk.page.getByRole('button', { name: '开始训练' }).click();
  await desk.page.getByTestId('workout-state').filter({ hasText: '训练进行中' }).waitFor();
  const session = (await sensors()).recording.sessionId;

  // The phone's figures carry the ride's time, distance and the stage with its countdown.
  await phone.page
    .getByTestId('cockpit-stage')
    .filter({ hasText: /热身\s*\d+:\d\d/ })
    .waitFor();
  await phone.page
    .getByTestId('cockpit-elapsed')
    .filter({ hasText: /^(?!0:00$)[\d:]+$/ })
    .waitFor();
  assert.match(await phone.page.getByTestId('cockpit-distance').innerText(), /^\d+\.\d\d$/);
  await phone.page.screenshot({ path: screenshotPath('ride-flow-phone-figures') });
  // On the desktop the training panel shows them; the figures do not repeat them.
  assert.equal(await desk.page.getByTestId('cockpit-stage').isVisible(), false);

  // While the workout holds the trainer, the ride cannot be ended: no button that would be refused.
  await showPanel(phone, '训练');
  for (const { page } of [desk, phone]) {
    await page.getByTestId('end-ride-hint').waitFor();
    assert.equal(await page.getByRole('button', { name: '结束骑行' }).count(), 0);
  }

  // ERG to slope and back, the way back by the held workout's button: one
  // workout, one recording, and the focus on the mode chosen.
  const checkedMode = () =>
    desk.page.evaluate(
      () => document.activeElement?.getAttribute('aria-checked') === 'true' && document.activeElement.textContent,
    );
  await waitFor(async () => (await sensors()).workout.stageElapsed >= 1, { what: 'the workout under way' });
  await desk.page.getByRole('radio', { name: '坡度模拟' }).click();
  await waitFor(async () => (await sensors()).workout.mode === 'slope', { what: 'slope mode' });
  await waitFor(async () => (await checkedMode()) === '坡度模拟', { what: 'the focus on 坡度模拟' });
  await desk.page.getByTestId('held-workout').getByRole('button', { name: '切回 ERG 继续课表' }).click();
  await waitFor(async () => (await sensors()).workout.mode === 'erg', { what: 'ERG mode' });
  await waitFor(async () => (await checkedMode()) === 'ERG 课表', { what: 'the focus on ERG 课表' });
  let doc = await sensors();
  assert.equal(doc.recording.sessionId, session);
  assert.equal(doc.workout.busy, true);

  // On the phone ■ sits apart from "+1 分钟".
  const extend = await phone.page.getByRole('button', { name: '+1 分钟' }).boundingBox();
  const stopBox = await phone.page.getByRole('button', { name: '停止训练' }).boundingBox();
  const apart = Math.max(stopBox.x - (extend.x + extend.width), stopBox.y - (extend.y + extend.height));
  assert.ok(apart >= 24, `■ is ${apart} px from +1 分钟`);

  // One tap on ■ asks; "继续骑行" leaves the ride as it was.
  await phone.page.getByRole('button', { name: '停止训练' }).click();
  await phone.page.getByText('停止训练会结束这次骑行并打开保存选项。').waitFor();
  await phone.page.screenshot({ path: screenshotPath('ride-flow-phone-stop-asked') });
  await phone.page.getByRole('button', { name: '继续骑行' }).click();
  doc = await sensors();
  assert.equal(doc.workout.busy, true);
  assert.equal(doc.recording.state, 'recording');

  await desk.page.getByRole('button', { name: '停止训练' }).click();
  await desk.page.getByRole('button', { name: '停止并结束骑行' }).click();

  // Strava was never connected: saving here is the first choice, the upload is shown with why not.
  for (const { page } of [desk, phone]) {
    const finish = page.getByRole('dialog', { name: '骑行已结束' });
    await finish.getByText('尚未连接 Strava').waitFor();
    const local = finish.getByRole('button', { name: '仅保存本地' });
    assert.match(await local.getAttribute('class'), /primary/);
    const upload = finish.getByRole('button', { name: '保存并上传到 Strava' });
    assert.equal(await upload.isDisabled(), true);
    assert.doesNotMatch(await upload.getAttribute('class'), /primary/);
  }
  await desk.page.screenshot({ path: screenshotPath('ride-flow-finish') });
  await desk.page.getByRole('dialog', { name: '骑行已结束' }).getByRole('button', { name: '仅保存本地' }).click();
  await desk.page.getByTestId('recording-state').filter({ hasText: '已保存' }).waitFor();

  // The next ride starts from the same control: a new session, no refusal.
  await desk.page.getByText('开始训练时会自动新建记录').waitFor();
  await desk.page.getByRole('button', { name: '开始训练' }).click();
  await desk.page.getByTestId('workout-state').filter({ hasText: '训练进行中' }).waitFor();
  doc = await sensors();
  assert.notEqual(doc.recording.sessionId, session);
  assert.equal(await desk.page.getByRole('alert').count(), 0);

  // Leave nothing running: stop (asked) and throw the short ride away.
  await desk.page.getByRole('button', { name: '停止训练' }).click();
  await desk.page.getByRole('button', { name: '停止并结束骑行' }).click();
  const finish = desk.page.getByRole('dialog', { name: '骑行已结束' });
  await finish.getByRole('button', { name: '丢弃此次骑行' }).click();
  await finish.getByRole('button', { name: /确认丢弃/ }).click();
  await finish.waitFor({ state: 'detached' });
  assert.deepEqual([...desk.problems, ...phone.problems], []);
  await desk.context.close();
  await phone.context.close();
});
