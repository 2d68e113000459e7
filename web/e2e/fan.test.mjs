// The room fan through the interface against the fake fan: the fan button
// appears once a fan is configured, and the dialog sets its speed.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { TORVI, launchBrowser, openInterface, screenshotPath, startTorvi, tempDir } from './support.mjs';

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
  await dialog.getByRole('button', { name: '设定风速' }).click();
  await dialog.getByRole('status').filter({ hasText: '运行中 · 60%' }).waitFor();
  await page.screenshot({ path: screenshotPath('fan-dialog') });
  assert.deepEqual(problems, []);
});
