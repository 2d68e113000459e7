// The ride with the keyboard alone, against the fake BlueZ: pick a route,
// start, stop (asked once), save locally, counting the keys. Every dialog
// takes the focus when it opens, keeps Tab inside, closes on Escape where
// that loses nothing, and gives the focus back to what opened it.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { DESKTOP, PHONE, connectTrainer, startRig, stopRig } from './riding.mjs';
import { openInterface, waitFor } from './support.mjs';

let rig;
let server;
let browser;

before(async () => {
  rig = await startRig();
  ({ server, browser } = rig);
});

after(() => stopRig(rig));

/** The focused element: its name, its title, and the dialog (or question) it lies in. */
const focused = (page) =>
  page.evaluate(() => {
    const node = document.activeElement;
    return {
      name: (node.getAttribute('aria-label') || node.textContent || '').trim(),
      title: node.getAttribute('title') ?? '',
      role: node.getAttribute('role'),
      checked: node.getAttribute('aria-checked'),
      selected: node.getAttribute('aria-selected'),
      id: node.id,
      disabled: node.disabled === true,
      within: node.closest('[role="dialog"], [role="group"]')?.getAttribute('aria-label') ?? null,
    };
  });

/** A keyboard that counts its keys. */
function keyboard(page) {
  const keys = {
    count: 0,
    async press(key) {
      keys.count += 1;
      await page.keyboard.press(key);
    },
    /** Presses `key` until the focus is where `wanted` says, at most `limit` times. */
    async until(key, wanted, what, limit = 80) {
      for (let i = 0; i < limit; i += 1) {
        await keys.press(key);
        if (wanted(await focused(page))) return;
      }
      throw new Error(`${what} not reached in ${limit} presses of ${key}`);
    },
  };
  return keys;
}

/** Waits until the focus is where `wanted` says, without a key. */
const focusSettles = (page, wanted, what) => waitFor(async () => wanted(await focused(page)), { what });

/**
 * Waits until Enter on ■ can do something: ■ has the focus and takes a press
 * (the page is online), and the workout it stops runs.
 */
async function stopTakesEnter(page, what) {
  await page.getByTestId('workout-state').filter({ hasText: '训练进行中' }).waitFor();
  await focusSettles(page, (f) => f.title === '停止训练' && !f.disabled, what);
}

test('route pick, start, stop and save with the keyboard alone', async () => {
  await connectTrainer(server.origin);
  const { page, context, problems } = await openInterface(browser, server.origin, { viewport: DESKTOP });
  await page.getByTestId('power').filter({ hasText: /^200$/ }).waitFor();
  const keys = keyboard(page);

  // The route picker is the page's first control; its dialog opens on the current route.
  await keys.press('Tab');
  assert.equal((await focused(page)).title, '选路线');
  await keys.press('Enter');
  await focusSettles(page, (f) => f.within === '选路线' && f.name.includes('戒台寺正爬'), 'the current route');
  await keys.press('Tab');
  assert.equal((await focused(page)).within, '选路线', 'the first Tab stays in the route dialog');
  assert.match((await focused(page)).name, /妙峰山正爬/);
  await keys.press('Enter');
  await page.getByRole('dialog', { name: '选路线' }).waitFor({ state: 'detached' });
  await page.locator('.route-picker', { hasText: '妙峰山正爬' }).waitFor();
  await focusSettles(page, (f) => f.title === '选路线', 'the focus back on the route picker');
  const routeKeys = keys.count;

  // Escape closes the route dialog and gives the focus back too.
  await keys.press('Enter');
  await page.getByRole('dialog', { name: '选路线' }).waitFor();
  await keys.press('Escape');
  await page.getByRole('dialog', { name: '选路线' }).waitFor({ state: 'detached' });
  await focusSettles(page, (f) => f.title === '选路线', 'the focus back after Escape');

  await keys.until('Tab', (f) => f.name === '开始训练', 'the start button');
  await keys.press('Enter');
  await page.getByTestId('workout-state').filter({ hasText: '训练进行中' }).waitFor();
  const startKeys = keys.count;
  // The start gives way to the workout's controls, and the focus to ■ among them.
  await stopTakesEnter(page, 'the focus on ■ once the workout runs');
  const toStop = keys.count - startKeys;

  // ■ asks first and the question takes the focus, which Tab keeps in it until it is answered;
  // Escape keeps riding and gives it back to ■.
  await keys.press('Enter');
  await focusSettles(page, (f) => f.within === '停止训练？' && f.name === '停止并结束骑行', 'the stop question');
  for (const key of ['Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
    await page.keyboard.press(key);
    assert.equal((await focused(page)).within, '停止训练？', `${key} left the stop question`);
  }
  await keys.press('Escape');
  await page.getByRole('group', { name: '停止训练？' }).waitFor({ state: 'detached' });
  await stopTakesEnter(page, 'the focus back on the stop button');
  await keys.press('Enter');
  await focusSettles(page, (f) => f.name === '停止并结束骑行', 'the stop question again');
  await keys.press('Enter');

  // The finish dialog opens on its primary choice; Tab stays inside it, one way and the other.
  const finish = page.getByRole('dialog', { name: '骑行已结束' });
  await finish.waitFor();
  await focusSettles(page, (f) => f.within === '骑行已结束' && f.name === '仅保存本地', 'the save choice');
  await keys.press('Tab');
  assert.equal((await focused(page)).within, '骑行已结束', 'the first Tab stays in the finish dialog');
  await keys.until('Shift+Tab', (f) => f.name === '仅保存本地', 'the save choice again', 4);
  await keys.press('Enter');
  await finish.waitFor({ state: 'detached' });
  // Saved, the focus goes to the start of the next ride.
  await focusSettles(page, (f) => f.name === '开始训练', 'the focus on the next start');

  const stopKeys = keys.count - startKeys - toStop;
  console.log(
    `keys: ${keys.count} in all, ${routeKeys} to pick a route, ${toStop} Tabs to ■, ${stopKeys} from ■ to saved`,
  );
  // Route: Tab, Enter, Tab, Enter. Stop: Enter, Escape, Enter, Enter; save: Tab, Shift+Tab, Enter.
  assert.equal(routeKeys, 4);
  assert.equal(stopKeys, 7);
  assert.deepEqual(problems, []);
  await context.close();
});

/** How many presses of Tab from the page's start reach each control `wanted` names, in `limit` presses. */
async function tabsTo(page, wanted, limit = 60) {
  const reached = {};
  for (let i = 1; i <= limit && Object.keys(reached).length < Object.keys(wanted).length; i += 1) {
    await page.keyboard.press('Tab');
    const f = await focused(page);
    for (const [name, test] of Object.entries(wanted)) if (!(name in reached) && test(f)) reached[name] = i;
  }
  return reached;
}

test('the main controls lie a few Tabs from the page’s start, and the arrow keys move a choice row', async () => {
  await connectTrainer(server.origin);
  const { page, context, problems } = await openInterface(browser, server.origin, { viewport: DESKTOP });
  await page.getByRole('button', { name: '开始训练' }).filter({ disabled: false }).waitFor();
  // The walk counts the stops of the whole panel: the start can be offered
  // before the workout list has come, on a busy machine.
  await page.getByRole('listbox', { name: '课表' }).getByRole('option').first().waitFor();
  const mode = page.getByRole('radiogroup', { name: '骑行模式' });
  const tabs = await tabsTo(page, {
    route: (f) => f.title === '选路线',
    analytics: (f) => f.title === '骑行分析',
    mode: (f) => f.role === 'radio' && /ERG 课表|坡度模拟/.test(f.name),
    workout: (f) => f.role === 'option',
    start: (f) => f.name === '开始训练',
  });
  console.log(`Tabs from the page's start: ${JSON.stringify(tabs)}`);
  // The top bar's eight, then the training panel: each choice row and the workout list is one stop.
  assert.deepEqual(Object.keys(tabs).sort(), ['analytics', 'mode', 'route', 'start', 'workout']);
  assert.equal(tabs.route, 1);
  for (const [name, count] of Object.entries(tabs)) assert.ok(count <= 14, `${count} Tabs to ${name}`);

  // The mode switch: one stop on the mode chosen; the arrow keys choose, either way round.
  await mode.getByRole('radio', { name: 'ERG 课表' }).focus();
  for (const [key, chosen] of [
    ['ArrowRight', '坡度模拟'],
    ['ArrowRight', 'ERG 课表'],
    ['ArrowLeft', '坡度模拟'],
    ['ArrowUp', 'ERG 课表'],
    ['End', '坡度模拟'],
    ['Home', 'ERG 课表'],
  ]) {
    await page.keyboard.press(key);
    await focusSettles(page, (f) => f.name === chosen && f.checked === 'true', `${key} to ${chosen}`);
    assert.equal(await mode.locator('[tabindex="0"]').textContent(), chosen);
  }
  // The workout list: the arrow keys move along it, Enter chooses.
  await page.keyboard.press('Tab');
  await page.keyboard.press('Tab');
  assert.equal((await focused(page)).role, 'option');
  await page.keyboard.press('Home');
  const first = await focused(page);
  await page.keyboard.press('ArrowDown');
  const next = await focused(page);
  assert.equal(next.role, 'option');
  assert.notEqual(next.name, first.name);
  await page.keyboard.press('Enter');
  await focusSettles(page, (f) => f.name === next.name && f.selected === 'true', 'the workout chosen');
  await page.keyboard.press('Tab');
  assert.equal((await focused(page)).name, '开始训练');
  assert.deepEqual(problems, []);
  await context.close();

  // The phone's panel switch is one stop too; its arrow keys show the training panel, whose mode is then a Tab away.
  const phone = await openInterface(browser, server.origin, { viewport: PHONE });
  await phone.page.getByTestId('power').filter({ hasText: /^200$/ }).waitFor();
  const toSwitch = await tabsTo(phone.page, { panels: (f) => f.role === 'radio' && f.name === '数据' });
  await phone.page.keyboard.press('ArrowRight');
  await focusSettles(phone.page, (f) => f.name === '训练' && f.checked === 'true', 'the training panel chosen');
  const toMode = await tabsTo(phone.page, { mode: (f) => f.role === 'radio' && f.name === 'ERG 课表' }, 10);
  console.log(`phone: ${toSwitch.panels} Tabs to the panel switch, then an arrow and ${toMode.mode} to the mode`);
  assert.ok(toSwitch.panels <= 6 && toMode.mode <= 3, JSON.stringify({ toSwitch, toMode }));
  assert.deepEqual(phone.problems, []);
  await phone.context.close();
});

test('settings keep Tab inside, Escape closes them, and look-alike buttons have their own names', async () => {
  const { page, context, problems } = await openInterface(browser, server.origin, { viewport: DESKTOP });
  await page.getByRole('status').filter({ hasText: '在线' }).waitFor();
  const settings = page.getByRole('button', { name: '设置' });
  await settings.focus();
  await page.keyboard.press('Enter');
  const dialog = page.getByRole('dialog', { name: '设置' });
  await dialog.waitFor();
  await focusSettles(page, (f) => f.within === '设置', 'the focus in the settings');
  const controls = await dialog.evaluate(
    (node) => [...node.querySelectorAll('button, input, select, a[href]')].filter((c) => !c.disabled).length,
  );
  // Round the dialog once and more, each way: the focus never leaves it.
  for (const key of ['Tab', 'Shift+Tab']) {
    for (let i = 0; i < controls + 2; i += 1) {
      await page.keyboard.press(key);
      assert.equal((await focused(page)).within, '设置', `${key} ${i + 1} left the settings`);
    }
  }
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  await focusSettles(page, (f) => f.title === '设置', 'the focus back on the settings button');

  // The map's and the elevation dock's zoom and follow buttons say which they act on.
  for (const name of ['放大地图', '缩小地图', '地图跟随骑手', '放大海拔图', '缩小海拔图', '海拔图跟随骑手'])
    assert.equal(await page.getByRole('button', { name, exact: true }).count(), 1, name);
  for (const name of ['+', '−', '跟随'])
    assert.equal(await page.getByRole('button', { name, exact: true }).count(), 0, name);
  assert.deepEqual(problems, []);
  await context.close();
});
