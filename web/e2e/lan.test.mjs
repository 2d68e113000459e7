// LAN sharing in two browsers. The program and the computer's own browser run
// inside one network namespace, a phone-sized browser in another; a veth pair
// with private addresses joins them, so nothing is shared on this machine's
// own interfaces. The test re-runs itself inside the program's namespace.
// Skipped without the rights to create namespaces.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { chmodSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, openInterface, screenshotPath, startTorvi, tempDir, waitFor } from './support.mjs';

const PHONE_NETNS = process.env.TORVI_LAN_PHONE_NETNS;
const HOST_ADDRESS = '10.79.0.1';

function ip(...args) {
  execFileSync('ip', args, { stdio: 'ignore' });
}

function withoutTestContext(env) {
  const rest = { ...env };
  delete rest.NODE_TEST_CONTEXT;
  return rest;
}

function canCreateNamespaces() {
  if (process.getuid?.() !== 0) return false;
  return spawnSync('ip', ['netns', 'list'], { stdio: 'ignore' }).status === 0;
}

if (!PHONE_NETNS) {
  // Outside: build the namespaces and run this file again inside the program's.
  test(
    'LAN sharing inside network namespaces',
    { skip: !canCreateNamespaces() && 'needs root and ip for network namespaces' },
    () => {
      const tag = `tw${process.pid % 100000}`;
      const host = `${tag}h`;
      const phone = `${tag}p`;
      try {
        ip('netns', 'add', host);
        ip('netns', 'add', phone);
        ip('-n', host, 'link', 'add', 'wlan0', 'type', 'veth', 'peer', 'name', 'wlan0', 'netns', phone);
        ip('-n', host, 'addr', 'add', `${HOST_ADDRESS}/24`, 'dev', 'wlan0');
        ip('-n', phone, 'addr', 'add', '10.79.0.2/24', 'dev', 'wlan0');
        for (const ns of [host, phone]) {
          ip('-n', ns, 'link', 'set', 'lo', 'up');
          ip('-n', ns, 'link', 'set', 'wlan0', 'up');
        }
        const inner = spawnSync(
          'ip',
          ['netns', 'exec', host, process.execPath, '--test', new URL(import.meta.url).pathname],
          {
            // Its own test run, not a child of this one.
            env: { ...withoutTestContext(process.env), TORVI_LAN_PHONE_NETNS: phone },
            stdio: 'inherit',
          },
        );
        assert.equal(inner.status, 0, 'the tests inside the namespace failed');
      } finally {
        spawnSync('ip', ['netns', 'del', host], { stdio: 'ignore' });
        spawnSync('ip', ['netns', 'del', phone], { stdio: 'ignore' });
      }
    },
  );
} else {
  let dir;
  let server;
  let computer;
  let phoneBrowser;

  before(async () => {
    dir = tempDir();
    server = await startTorvi({ dataDir: dir.path });
    computer = await launchBrowser();
    // The phone's browser runs in the phone's namespace.
    const wrapper = join(dir.path, 'phone-chromium');
    const chromium = process.env.TORVI_CHROMIUM ?? '/usr/bin/chromium';
    writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec ${PHONE_NETNS} ${chromium} "$@"\n`);
    chmodSync(wrapper, 0o755);
    process.env.TORVI_CHROMIUM = wrapper;
    phoneBrowser = await launchBrowser({ alsoReach: [HOST_ADDRESS] });
    process.env.TORVI_CHROMIUM = chromium;
  });

  after(async () => {
    await phoneBrowser?.close();
    await computer?.close();
    await server?.stop();
    dir?.remove();
  });

  test('a phone pairs through the link and then sees the cockpit', async () => {
    const local = await openInterface(computer, server.origin);
    await local.page.getByRole('button', { name: '设置' }).click();
    await local.page
      .getByTestId('network-summary')
      .filter({ hasText: `仅本机 · ${server.port}` })
      .waitFor();
    await local.page.getByRole('button', { name: '网络与配对' }).click();
    const dialog = local.page.getByRole('dialog', { name: '网络与配对' });
    // With the keyboard: the button, disabled while the program answers, keeps the focus.
    await dialog.getByRole('button', { name: '开启局域网访问' }).focus();
    await local.page.keyboard.press('Enter');
    const code = await dialog.getByTestId('pairing-code').textContent();
    await waitFor(
      () => dialog.getByRole('button', { name: '生成新配对码' }).evaluate((node) => node === document.activeElement),
      { what: 'the focus on 生成新配对码' },
    );
    assert.match(code, /^[0-9a-f]{12}$/);
    // The code holds for five minutes, counted down on screen from when it was made, however
    // long a busy machine took to get here.
    const countdown = dialog.getByTestId('pairing-countdown');
    await countdown.filter({ hasText: /^[0-4]:[0-5]\d 后失效$|^5:00 后失效$/ }).waitFor();
    const secondsLeft = async () => {
      const [, minutes, seconds] = /^(\d):(\d\d)/.exec(await countdown.textContent());
      return Number(minutes) * 60 + Number(seconds);
    };
    const shown = await secondsLeft();
    await waitFor(async () => (await secondsLeft()) < shown, { what: 'the countdown going down' });
    const link = await dialog.getByTestId('pairing-link').textContent();
    assert.equal(link, `http://${HOST_ADDRESS}:${server.port}/pair#code=${code}`);
    assert.equal(await dialog.locator('svg.qr-code').count(), 1);
    await local.page.screenshot({ path: screenshotPath('lan-network-dialog') });
    assert.deepEqual(local.problems, []);

    const phone = await openInterface(phoneBrowser, `http://${HOST_ADDRESS}:${server.port}`, {
      viewport: { width: 390, height: 844 },
    });
    await phone.page.getByRole('heading', { name: '设备配对' }).waitFor();
    await phone.page.screenshot({ path: screenshotPath('lan-phone-pairing') });

    // The link fills the code in and sends it; the cockpit follows.
    await phone.page.goto(link);
    await phone.page.waitForURL(`http://${HOST_ADDRESS}:${server.port}/`);
    await phone.page.getByRole('button', { name: '设置' }).waitFor();
    await phone.page.screenshot({ path: screenshotPath('lan-phone-cockpit') });
    // A paired phone has no say in the network.
    await phone.page.getByRole('button', { name: '设置' }).click();
    await phone.page.getByRole('dialog', { name: '设置' }).waitFor();
    assert.equal(await phone.page.getByTestId('network-summary').count(), 0);
    assert.deepEqual(phone.problems, []);
    // The computer's dialog sees the code used.
    await dialog.getByText('配对码已失效或已使用，请生成新码。').waitFor();

    // A phone whose pairing is gone is sent to pair again.
    await phone.context.clearCookies();
    await phone.page.waitForURL(`http://${HOST_ADDRESS}:${server.port}/pair`);
    await phone.page.getByRole('heading', { name: '设备配对' }).waitFor();
  });
}
