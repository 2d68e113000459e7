// The frame around the ride: online and offline with a stopped and restarted
// server, the settings save and its failure, a profile that cannot be read,
// the pages' console, and the screenshots of the cockpit, a dialog and a
// phone-sized screen.
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import {
  answersTo,
  getJson,
  isFailedPoll,
  launchBrowser,
  openInterface,
  screenshotPath,
  startTorvi,
  stopAll,
  tempDir,
  rideCsv,
  WITHOUT_PERMISSION_OVERRIDE,
} from './support.mjs';
import { connectTrainer, startRig, stopRig } from './riding.mjs';

let dir;
let server;
let browser;

before(async () => {
  dir = tempDir();
  // profile.json as a folder: the program starts from the defaults, but no save can replace it.
  mkdirSync(join(dir.path, 'broken', 'profile.json'), { recursive: true });
  server = await startTorvi({ dataDir: join(dir.path, 'data') });
  browser = await launchBrowser();
});

after(() => stopAll({ browser, server, dir }));

test('every entry address draws the cockpit without console errors or CSP violations', async () => {
  for (const path of ['/', '/index.html', '/?map=1', '/#map']) {
    const { page, context, problems } = await openInterface(browser, server.origin, { path });
    await page.getByRole('status').filter({ hasText: '在线' }).waitFor();
    await page.getByRole('button', { name: '戒台寺正爬' }).waitFor();
    assert.equal(await page.title(), '砾溪 · Torvi');
    await page.getByRole('button', { name: '设置' }).click();
    await page.getByRole('dialog', { name: '设置' }).waitFor();
    await page.keyboard.press('Escape');
    await page.getByRole('button', { name: '蓝牙设备' }).click();
    await page.getByRole('dialog', { name: '蓝牙设备' }).waitFor();
    await answersTo(page, '/api/sensors', 3);
    assert.deepEqual(problems, [], path);
    await context.close();
  }
});

test('a stopped server shows offline from the first failed poll and the page recovers by itself', async () => {
  const { page, context, problems } = await openInterface(browser, server.origin);
  const linkState = page.locator('.link-state');
  await linkState.filter({ hasText: '在线' }).waitFor();
  const isPoll = (request) => new URL(request.url()).pathname === '/api/sensors';
  const failedPoll = page.waitForEvent('requestfailed', isPoll);
  await server.stop();
  await failedPoll;
  // The next poll is sent only once the failed one has been handled.
  await page.waitForRequest(isPoll);
  assert.equal(await linkState.textContent(), '离线');
  await server.start();
  await linkState.filter({ hasText: '在线' }).waitFor();
  assert.deepEqual(
    problems.filter((p) => !isFailedPoll(p)),
    [],
  );
  await context.close();
});

test('a route list that answers too late arrives by itself, and its notice goes', async () => {
  // The page's own deadlines: the first route list is held until the page gives up on it.
  let held = false;
  const { page, context, problems } = await openInterface(browser, server.origin, {
    deadlines: 'real',
    prepare: (context, page) =>
      context.route('**/api/routes', async (route) => {
        if (held) return route.continue();
        held = true;
        await page.waitForEvent('requestfailed', (request) => new URL(request.url()).pathname === '/api/routes');
      }),
  });
  // Tried again once the page gave up: the route arrives, and the failure's notice has gone.
  await page.locator('.route-picker').filter({ hasText: '戒台寺正爬' }).waitFor();
  await page.getByRole('alert').waitFor({ state: 'detached' });
  assert.equal(await page.locator('.link-state').textContent(), '在线');
  await page.locator('.route-picker').click();
  const dialog = page.getByRole('dialog', { name: '选路线' });
  await dialog.getByRole('button', { name: /妙峰山正爬/ }).waitFor();
  assert.equal(await dialog.getByText('正在读取路线…').count(), 0);
  assert.ok(held, 'the first route list was held');
  assert.deepEqual(problems, []);
  await context.close();
});

test('settings are saved, and a failed save says so instead of looking saved', async () => {
  const { page, context, problems } = await openInterface(browser, server.origin);
  await page.getByRole('button', { name: '设置' }).click();
  const dialog = page.getByRole('dialog', { name: '设置' });
  await dialog.locator('input[name="ftp"]').fill('255');
  await dialog.locator('input[name="title"]').fill('晨练');
  await page.screenshot({ path: screenshotPath('settings-dialog') });
  await dialog.getByRole('button', { name: '保存' }).click();
  await dialog.waitFor({ state: 'detached' });
  assert.equal((await getJson(server.origin, '/api/profile')).ftp, 255);
  await page.waitForFunction(() => document.title === '晨练');

  // Out of range: the server keeps the old value and the dialog names it.
  await page.getByRole('button', { name: '设置' }).click();
  await dialog.locator('input[name="ftp"]').fill('9000');
  await dialog.getByRole('button', { name: '保存' }).click();
  await dialog.getByTestId('settings-error').filter({ hasText: 'FTP' }).waitFor();
  assert.equal(await dialog.locator('input[name="ftp"]').inputValue(), '255');
  await context.close();
  assert.deepEqual(problems, []);
});

test('a profile that cannot be read is told with its file and remedy, the figures from the defaults are marked, and the form waits for it', async () => {
  let file;
  const rig = await startRig(
    (dataDir) => {
      file = join(dataDir, 'profile.json');
      writeFileSync(file, JSON.stringify({ ftp: 150, weight: 60 }), { mode: 0o000 });
      const start = Date.UTC(2026, 0, 5, 7);
      const rows = Array.from({ length: 60 }, (_, i) => ({
        timestamp_ms: start + i * 1000,
        elapsed_s: i,
        power_w: 180,
      }));
      writeFileSync(join(dataDir, 'session-2026-01-05_07-00-00.csv'), rideCsv(rows));
    },
    { launcher: WITHOUT_PERMISSION_OVERRIDE },
  );
  try {
    await connectTrainer(rig.server.origin);
    const { page, context, problems } = await openInterface(rig.browser, rig.server.origin);
    const told = `骑手资料文件 ${file} 无法读取（没有读取权限）`;
    const notice = page.getByRole('alert').filter({ hasText: told }).filter({ hasText: '不是你的资料' });
    await notice.waitFor();

    // Closed, the notice leaves the figures worked out from the defaults marked: the trainer's
    // 200 W over the default 70 kg, its zone from the default FTP; and so are the review's.
    await notice.getByRole('button', { name: '知道了' }).click();
    await notice.waitFor({ state: 'detached' });
    const power = page.locator('.metric-power');
    await power.getByText('2.86', { exact: true }).waitFor();
    const mark = power.getByTestId('defaults-mark');
    assert.equal(await mark.innerText(), '默认值');
    const story = `按默认值计算，不是你的资料：${file} 无法读取（没有读取权限）。`;
    assert.ok((await mark.getAttribute('title')).startsWith(`功体比与功率区间${story}`));
    await page.screenshot({ path: screenshotPath('cockpit-profile-unreadable') });
    await page.getByRole('button', { name: '骑行分析' }).click();
    const reviewNote = page.getByTestId('review-defaults');
    await reviewNote.waitFor();
    assert.ok((await reviewNote.innerText()).includes(story));
    await page.keyboard.press('Escape');

    await page.getByRole('button', { name: '设置' }).click();
    const dialog = page.getByRole('dialog', { name: '设置' });
    const formLine = dialog.getByTestId('profile-unreadable');
    await formLine.filter({ hasText: '以下是默认值' }).filter({ hasText: '可以读取它' }).waitFor();
    assert.equal(await dialog.locator('input[name="ftp"]').inputValue(), '200');
    assert.equal(await dialog.getByRole('button', { name: '保存' }).isDisabled(), true);
    await page.screenshot({ path: screenshotPath('settings-profile-unreadable') });

    // Made readable, the rider's values take the form's place and the save is
    // offered again; at no moment is it offered for the defaults.
    await page.evaluate(() => {
      const settings = document.querySelector('[role="dialog"]');
      window.defaultsOffered = 0;
      new MutationObserver(() => {
        const ftp = settings.querySelector('input[name="ftp"]');
        const save = settings.querySelector('button[type="submit"]');
        if (ftp?.value === '200' && save && !save.disabled) window.defaultsOffered += 1;
      }).observe(settings, { subtree: true, childList: true, attributes: true, characterData: true });
    });
    chmodSync(file, 0o600);
    await formLine.waitFor({ state: 'detached' });
    assert.equal(await dialog.locator('input[name="ftp"]').inputValue(), '150');
    assert.equal(await dialog.getByRole('button', { name: '保存' }).isDisabled(), false);
    assert.equal(await page.evaluate(() => window.defaultsOffered), 0);
    assert.equal(await page.getByRole('alert').filter({ hasText: told }).count(), 0);
    // The figures are the rider's again, unmarked.
    await page.keyboard.press('Escape');
    await power.getByText('3.33', { exact: true }).waitFor();
    assert.equal(await page.getByTestId('defaults-mark').count(), 0);
    assert.deepEqual(problems, []);
    await context.close();
  } finally {
    await stopRig(rig);
  }
});

test('a save the server cannot store shows its message', async () => {
  const broken = await startTorvi({ dataDir: join(dir.path, 'broken') });
  try {
    const { page, context, problems } = await openInterface(browser, broken.origin);
    await page.getByRole('button', { name: '设置' }).click();
    const dialog = page.getByRole('dialog', { name: '设置' });
    await dialog.locator('input[name="ftp"]').fill('240');
    await dialog.getByRole('button', { name: '保存' }).click();
    // The refusal names the folder standing in the file's place and what to do.
    const named = `文件 ${join(dir.path, 'broken', 'profile.json')} 的位置上是一个文件夹`;
    await dialog.getByTestId('settings-error').filter({ hasText: named }).filter({ hasText: '移到别处' }).waitFor();
    await answersTo(page, '/api/profile', 2); // the profile polls must not refill the form or close the dialog
    assert.equal(await dialog.locator('input[name="ftp"]').inputValue(), '240');
    // The browser reports the 500 reply itself; nothing else may appear.
    assert.deepEqual(
      problems.filter((p) => !/status of 500/.test(p)),
      [],
    );
    await context.close();
  } finally {
    await broken.stop();
  }
});

test('screenshots: the cockpit on a desktop and on a phone', async () => {
  const desktop = await openInterface(browser, server.origin, { viewport: { width: 1440, height: 900 } });
  await desktop.page.getByRole('status').filter({ hasText: '在线' }).waitFor();
  await desktop.page.waitForTimeout(500);
  await desktop.page.screenshot({ path: screenshotPath('cockpit-desktop') });
  await desktop.context.close();

  const phone = await openInterface(browser, server.origin, { viewport: { width: 390, height: 844 } });
  await phone.page.getByRole('status').filter({ hasText: '在线' }).waitFor();
  await phone.page.waitForTimeout(500);
  await phone.page.screenshot({ path: screenshotPath('cockpit-phone') });
  await phone.page.getByRole('radio', { name: '训练' }).click();
  await phone.page.getByRole('button', { name: '开始训练' }).waitFor();
  await phone.page.screenshot({ path: screenshotPath('training-phone') });
  await phone.page.getByRole('button', { name: '设置' }).click();
  await phone.page.screenshot({ path: screenshotPath('settings-phone') });
  assert.deepEqual([...desktop.problems, ...phone.problems], []);
  await phone.context.close();
});

test('as shipped, with both switches off, a configured fan has no button and the analytics only the ride review', async (t) => {
  const { features } = await getJson(server.origin, '/api/sensors');
  if (features.fan || features.fitnessTrends) {
    t.skip('the program has a feature switch on');
    return;
  }
  // With the fan switch off the program never reads this file, so nothing reaches the address.
  const fanDir = join(dir.path, 'with-fan');
  mkdirSync(fanDir);
  const fan = { ip: '192.168.1.20', did: 123456789, token: '00112233445566778899aabbccddeeff' };
  writeFileSync(join(fanDir, 'miio-fan.json'), JSON.stringify(fan));
  const shipped = await startTorvi({ dataDir: fanDir });
  try {
    const { page, context, problems } = await openInterface(browser, shipped.origin);
    await page.getByRole('status').filter({ hasText: '在线' }).waitFor();
    await answersTo(page, '/api/sensors', 2);
    assert.equal(await page.getByRole('button', { name: '风扇' }).count(), 0);
    await page.getByRole('button', { name: '骑行分析' }).click();
    const tabs = page.getByRole('dialog', { name: '骑行分析' }).getByRole('tab');
    await tabs.first().waitFor();
    assert.deepEqual(await tabs.allTextContents(), ['单次复盘']);
    assert.deepEqual(problems, []);
    await context.close();
  } finally {
    await shipped.stop();
  }
});
