// The room fan through the interface against the fake fan: the fan button
// appears once a fan is configured, and the dialog sets its speed, follows a
// fan that falls silent and answers again, switches the fan and the automatic
// rule, tells of a broken configuration, fits a phone's screen beside the
// route's name, and offers nothing to press while the program is away. ctest runs
// it in a network namespace of its own (tests/web/in_private_network.sh): a
// fan that answers late is looked for by broadcast.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { checkControlsOnScreen, checkControlsUncovered, checkLabelsWhole, checkTargetSizes } from './layout.mjs';
import {
  TORVI,
  getJson,
  isFailedPoll,
  launchBrowser,
  openInterface,
  postJson,
  screenshotPath,
  startTorvi,
  tempDir,
  waitFor,
} from './support.mjs';

const FAKE_FAN = join(dirname(TORVI), 'tools/fake_miio_fan/fake_miio_fan');

let dir;
let fan;
let server;
let browser;

/** The fake fan on a loopback address of its own; resolves once it answers. */
function startFakeFan(address) {
  const child = spawn(FAKE_FAN, ['--address', address, '--percent', '40'], { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    child.stdout.once('data', () => resolve(child));
    child.once('exit', (code) => reject(new Error(`fake fan exited with ${code}`)));
  });
}

before(async () => {
  dir = tempDir();
  const address = `127.${1 + Math.floor(Math.random() * 250)}.${Math.floor(Math.random() * 250)}.${1 + Math.floor(Math.random() * 250)}`;
  fan = await startFakeFan(address);
  writeFileSync(
    join(dir.path, 'miio-fan.json'),
    JSON.stringify({ ip: address, did: 0x12345678, token: '00112233445566778899aabbccddeeff' }),
  );
  server = await startTorvi({ dataDir: dir.path });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  fan?.stdin.end();
  dir?.remove();
});

test('the fan dialog shows the fan and sets its speed', async () => {
  const { page, problems } = await openInterface(browser, server.origin);
  await page.getByRole('button', { name: '风扇' }).click();
  const dialog = page.getByRole('dialog', { name: '风扇' });
  await dialog.getByRole('status').filter({ hasText: '运行中 · 40%' }).waitFor();
  await dialog.getByRole('slider').fill('60');
  await untilConfirmed(page, () => dialog.getByRole('button', { name: '设定风速' }).click());
  await dialog.getByRole('status').filter({ hasText: '运行中 · 60%' }).waitFor();
  await page.screenshot({ path: screenshotPath('fan-dialog') });
  assert.deepEqual(
    problems.filter((line) => !refusedCommand(line)),
    [],
  );
});

test('the open dialog follows the fan: unknown while it is silent, its state once it answers', async () => {
  const { page, problems } = await openInterface(browser, server.origin);
  const status = page.getByRole('dialog', { name: '风扇' }).getByRole('status');
  fan.kill('SIGSTOP');
  try {
    // The program reads the fan every five seconds: wait for a read that failed.
    await waitFor(async () => (await getJson(server.origin, '/api/fan')).state === null, {
      what: 'a failed read of the silent fan',
    });
    await page.getByRole('button', { name: '风扇' }).click();
    await status.filter({ hasText: '状态未知' }).waitFor();
  } finally {
    fan.kill('SIGCONT');
  }
  await status.filter({ hasText: '运行中' }).waitFor();
  assert.deepEqual(problems, []);
});

test('the slider follows the fan unless the rider has moved it, and an error goes once the fan answers', async () => {
  const { page, problems } = await openInterface(browser, server.origin);
  await page.getByRole('button', { name: '风扇' }).click();
  const dialog = page.getByRole('dialog', { name: '风扇' });
  const status = dialog.getByRole('status');
  const slider = dialog.getByRole('slider');
  await status.filter({ hasText: /运行中 · \d+%/ }).waitFor();

  // Another screen sets the speed: the next read moves the slider with the status line.
  await untilConfirmed(page, () => postJson(server.origin, '/api/fan', { action: 'speed', percent: 75 }), false);
  await status.filter({ hasText: '运行中 · 75%' }).waitFor();
  await dialog.getByText('风速 75%', { exact: true }).waitFor();
  assert.equal(await slider.inputValue(), '75');

  // The rider's own choice stays through the reads until it is set.
  await slider.fill('55');
  await dialog.getByText('风速 55% · 待设定').waitFor();
  for (let i = 0; i < 2; i += 1) await page.waitForResponse((r) => r.url().endsWith('/api/fan'));
  assert.equal(await slider.inputValue(), '55');
  // Enter on 设定风速 sets it and leaves the focus there.
  const set = dialog.getByRole('button', { name: '设定风速' });
  await untilConfirmed(page, async () => {
    await set.focus();
    await page.keyboard.press('Enter');
  });
  await status.filter({ hasText: '运行中 · 55%' }).waitFor();
  await dialog.getByText('风速 55%', { exact: true }).waitFor();
  await waitFor(() => set.evaluate((node) => document.activeElement === node), { what: 'the focus on 设定风速' });

  // A command the silent fan does not confirm says so until the fan answers a read again.
  fan.kill('SIGSTOP');
  const refused = page.waitForResponse((r) => r.url().endsWith('/api/fan') && r.request().method() === 'POST');
  try {
    await set.click();
    assert.equal((await refused).status(), 503);
    const error = dialog.getByRole('alert').filter({ hasText: '风扇未确认指令' });
    await error.waitFor();
  } finally {
    fan.kill('SIGCONT');
  }
  await dialog.getByRole('alert').waitFor({ state: 'detached' });
  await status.filter({ hasText: '运行中 · 55%' }).waitFor();
  await page.screenshot({ path: screenshotPath('fan-dialog-answering-again') });
  assert.deepEqual(
    problems.filter((line) => !refusedCommand(line)),
    [],
  );
});

test('the power button and the automatic checkbox drive the fan', async () => {
  const { page, problems } = await openInterface(browser, server.origin);
  await page.getByRole('button', { name: '风扇' }).click();
  const dialog = page.getByRole('dialog', { name: '风扇' });
  const status = dialog.getByRole('status');
  await status.filter({ hasText: '运行中' }).waitFor();

  await untilConfirmed(page, () => dialog.getByRole('button', { name: '关闭风扇' }).click());
  await status.filter({ hasText: '已关闭' }).waitFor();
  assert.equal((await getJson(server.origin, '/api/fan')).state.on, false);
  await untilConfirmed(page, () => dialog.getByRole('button', { name: '打开风扇' }).click());
  await status.filter({ hasText: '运行中' }).waitFor();
  assert.equal((await getJson(server.origin, '/api/fan')).state.on, true);

  // The box shows what the server answered, so it changes once the reply is in.
  const automatic = dialog.getByRole('checkbox', { name: /自动风扇/ });
  assert.equal(await automatic.isChecked(), false);
  await untilConfirmed(page, () => automatic.click());
  await waitForChecked(automatic, true);
  assert.equal((await getJson(server.origin, '/api/fan')).automatic, true);
  await untilConfirmed(page, () => automatic.click());
  await waitForChecked(automatic, false);
  assert.equal((await getJson(server.origin, '/api/fan')).automatic, false);
  assert.deepEqual(
    problems.filter((line) => !refusedCommand(line)),
    [],
  );
});

test('on a phone the fan dialog fits the screen', async () => {
  const viewport = { width: 390, height: 844 };
  const { page, problems } = await openInterface(browser, server.origin, { viewport });
  await page.getByRole('button', { name: '风扇' }).click();
  const dialog = page.getByRole('dialog', { name: '风扇' });
  await dialog.getByRole('status').filter({ hasText: '运行中' }).waitFor();
  const box = await dialog.boundingBox();
  assert.ok(box.x >= 0 && box.x + box.width <= viewport.width, `dialog at ${box.x}+${box.width}`);
  assert.ok(box.y >= 0 && box.y + box.height <= viewport.height, `dialog at ${box.y}+${box.height}`);
  for (const name of ['设定风速', '关闭风扇']) {
    const button = await dialog.getByRole('button', { name }).boundingBox();
    assert.ok(button.x + button.width <= box.x + box.width, `${name} overflows the dialog`);
  }
  await page.screenshot({ path: screenshotPath('fan-dialog-phone') });
  assert.deepEqual(problems, []);
});

test('an unusable configuration is shown in the dialog, and no configuration shows no fan button', async () => {
  const broken = tempDir();
  const none = tempDir();
  writeFileSync(join(broken.path, 'miio-fan.json'), JSON.stringify({ ip: 'fan.local', did: 1, token: '00' }));
  const brokenServer = await startTorvi({ dataDir: broken.path });
  const noneServer = await startTorvi({ dataDir: none.path });
  try {
    const { page, problems } = await openInterface(browser, brokenServer.origin);
    await page.getByRole('button', { name: '风扇' }).click();
    const dialog = page.getByRole('dialog', { name: '风扇' });
    await dialog.getByText('配置文件格式无效').waitFor();
    await dialog.getByText(/miio-fan\.json/).waitFor();
    assert.equal(await dialog.getByRole('button', { name: '设定风速' }).count(), 0);
    await page.screenshot({ path: screenshotPath('fan-dialog-config-error') });
    assert.deepEqual(problems, []);

    const plain = await openInterface(browser, noneServer.origin);
    await plain.page.getByRole('button', { name: '设置' }).waitFor();
    assert.equal(await plain.page.getByRole('button', { name: '风扇' }).count(), 0);
    assert.deepEqual(plain.problems, []);
  } finally {
    await brokenServer.stop();
    await noneServer.stop();
    broken.remove();
    none.remove();
  }
});

test('on the smallest phone the route’s name shows whole beside the fan button, and offline the fan waits', async () => {
  const { page, context, problems } = await openInterface(browser, server.origin, {
    viewport: { width: 360, height: 640 },
    touch: true,
  });
  await page.getByRole('button', { name: '风扇' }).waitFor();
  await page.locator('.route-picker').filter({ hasText: '戒台寺正爬' }).waitFor();
  const faults = [
    ...(await checkLabelsWhole(page)),
    ...(await checkControlsOnScreen(page)),
    ...(await checkControlsUncovered(page)),
    ...(await checkTargetSizes(page)),
  ];
  await page.screenshot({ path: screenshotPath('fan-phone-topbar') });
  assert.deepEqual(faults, []);

  // While the program is away the dialog shows the fan as it was, and nothing to press.
  await server.stop();
  try {
    await page.locator('.link-state').filter({ hasText: '离线' }).waitFor();
    await page.getByRole('button', { name: '风扇' }).click();
    const dialog = page.getByRole('dialog', { name: '风扇' });
    await dialog.getByText('离线 · Torvi 恢复连接后才能操作').waitFor();
    // The dialog asks at once and again after a few seconds; neither failure is
    // a second story beside 离线.
    for (let i = 0; i < 2; i += 1) await page.waitForEvent('requestfailed', (r) => r.url().endsWith('/api/fan'));
    assert.equal(await dialog.getByRole('alert').count(), 0, await dialog.innerText());
    for (const control of [
      dialog.getByRole('slider'),
      dialog.getByRole('button', { name: '设定风速' }),
      dialog.getByRole('button', { name: /风扇$/ }),
      dialog.getByRole('checkbox', { name: /自动风扇/ }),
    ])
      assert.equal(await control.isDisabled(), true, await control.evaluate((node) => node.outerHTML.slice(0, 60)));
  } finally {
    await server.start();
  }
  assert.deepEqual(
    problems.filter((p) => !isFailedPoll(p)),
    [],
  );
  await context.close();
});

// The program gives the fan 900 ms for each answer. A machine too busy to run
// the fake fan in that time gets the program's right answer that the fan did
// not confirm (503); the rider would try again, and so does the test, a few
// times. The browser's console line for a refused command is no fault.
async function untilConfirmed(page, act, fromPage = true) {
  for (let attempt = 1; ; ++attempt) {
    const answer = fromPage
      ? page.waitForResponse(
          (response) => response.url().endsWith('/api/fan') && response.request().method() === 'POST',
        )
      : null;
    const direct = await act();
    const status = fromPage ? (await answer).status() : direct.status;
    if (status !== 503 || attempt === 5) {
      assert.equal(status, 200, `the fan command's answer after ${attempt} tries`);
      return;
    }
    if (fromPage) await page.getByRole('alert').filter({ hasText: '风扇未确认指令' }).waitFor();
  }
}

const refusedCommand = (line) => line.includes('status of 503');

async function waitForChecked(checkbox, wanted) {
  await waitFor(async () => (await checkbox.isChecked()) === wanted, { what: `the checkbox ${wanted ? 'on' : 'off'}` });
}
