// Bluetooth through the interface against the fake BlueZ: connect the trainer
// and the strap from the Bluetooth dialog, run an ERG workout whose target
// reaches the trainer, see the heart rate, stop and see the release confirmed.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import {
  getJson,
  launchBrowser,
  openInterface,
  screenshotPath,
  startFakeBluez,
  startTorvi,
  stopAll,
  tempDir,
  waitFor,
} from './support.mjs';

let dir;
let bus;
let server;
let browser;

before(async () => {
  dir = tempDir();
  bus = await startFakeBluez(dir.path);
  server = await startTorvi({ dataDir: join(dir.path, 'data'), env: { DBUS_SYSTEM_BUS_ADDRESS: bus.address } });
  browser = await launchBrowser();
});

after(() => stopAll({ browser, server, fakes: [bus], dir }));

/** Target power pages (0x31) written to the trainer, in watts. */
function targetWatts(writes) {
  return writes.filter((m) => m.length >= 13 && m[4] === 0x31).map((m) => (m[10] | (m[11] << 8)) / 4);
}

/** Scans with the keyboard, which the scan keeps (disabled while it runs), and connects. */
async function connect(page, slotTab, deviceName) {
  const dialog = page.getByRole('dialog', { name: '蓝牙设备' });
  await dialog.getByRole('tab', { name: slotTab }).click();
  const scan = dialog.getByRole('button', { name: '扫描设备' });
  await scan.focus();
  await page.keyboard.press('Enter');
  const row = dialog.locator('.device-list li').filter({ hasText: deviceName });
  await row.waitFor();
  await waitFor(() => scan.evaluate((node) => node === document.activeElement), { what: 'the focus back on 扫描设备' });
  await row.getByRole('button', { name: '连接' }).click();
}

test('trainer and strap connect from the dialog and an ERG workout drives the trainer', async () => {
  const { page, problems } = await openInterface(browser, server.origin);

  // Start cannot be pressed while no trainer can take commands, and says why.
  const start = page.getByRole('button', { name: '开始训练' });
  assert.equal(await start.isDisabled(), true);
  assert.equal(await start.getAttribute('aria-describedby'), 'start-blocked');
  assert.equal(await page.locator('#start-blocked').innerText(), '连接支持控阻的骑行台后才能开始');
  await page.getByTestId('workout-state').filter({ hasText: '等待连接骑行台' }).waitFor();

  await page.getByRole('button', { name: '骑行台', exact: true }).click();
  await connect(page, '骑行台', 'Fake Trainer');
  await page.getByTestId('slot-trainer').filter({ hasText: '已连接' }).waitFor();
  await connect(page, '心率带', 'Fake HRM');
  await page.getByTestId('slot-heart').filter({ hasText: '已连接' }).waitFor();
  await page.screenshot({ path: screenshotPath('bluetooth-dialog') });
  await page.getByRole('dialog', { name: '蓝牙设备' }).getByRole('button', { name: '关闭' }).click();

  await page
    .getByTestId('heart-rate')
    .filter({ hasText: /^1[23]\d$/ })
    .waitFor();

  await page.getByRole('option', { name: /有氧耐力 45/ }).click();
  await waitFor(async () => (await getJson(server.origin, '/api/workouts')).activeWorkoutId === 'endurance-45', {
    what: 'workout selected',
  });
  await page.getByRole('button', { name: '开始训练' }).click();
  await page.getByTestId('workout-state').filter({ hasText: '训练进行中' }).waitFor();
  const target = page.getByTestId('target');
  await target.waitFor();
  const shown = Number((await target.innerText()).replace(/\D/g, ''));

  // The first stage ramps from 50 % of FTP 200; the trainer gets what the page shows.
  const written = await waitFor(
    () => {
      const watts = targetWatts(bus.trainerWrites());
      return watts.length > 0 && watts;
    },
    { what: 'target power written to the trainer' },
  );
  assert.ok(
    written.every((w) => w >= 90 && w <= 140),
    `targets ${written}`,
  );
  assert.ok(Math.abs(written.at(-1) - shown) <= 5, `trainer ${written.at(-1)} W, page ${shown} W`);
  await page.screenshot({ path: screenshotPath('cockpit-erg') });

  await page.getByRole('button', { name: '停止训练' }).click();
  await page.getByRole('button', { name: '停止并结束骑行' }).click();
  await page.getByTestId('workout-state').filter({ hasText: '已停止训练' }).waitFor();
  const snapshot = await getJson(server.origin, '/api/workout');
  assert.equal(snapshot.release, 'written');
  assert.deepEqual(problems, []);
});
