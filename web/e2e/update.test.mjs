// The update link of the application frame: an update that the release
// service offers, proven by the program, shows as "下载 v…" with the file name
// as its tooltip and downloads the verified file in a new tab.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import {
  launchBrowser,
  openInterface,
  startFakeRelease,
  startTorvi,
  stopAll,
  tempDir,
  TORVI_TEST_BUILD,
} from './support.mjs';

let dir;
let fake;
let server;
let browser;

before(async () => {
  dir = tempDir();
  fake = await startFakeRelease(dir.path);
  await fake.script('check', { status: 200, version: '0.1.3' });
  await fake.script('file', { text: 'torvi release bytes\n' });
  server = await startTorvi({
    dataDir: join(dir.path, 'data'),
    binary: TORVI_TEST_BUILD,
    env: { ...fake.environment, TORVI_DISABLE_UPDATES: '0' },
  });
  browser = await launchBrowser();
});

after(() => stopAll({ browser, server, fakes: [fake], dir }));

test('an offered update shows its version, names its file and downloads it', async () => {
  const { page, context, problems } = await openInterface(browser, server.origin);
  const link = page.getByRole('link', { name: '下载 v0.1.3' });
  await link.waitFor();
  const fileName = (await (await fetch(`${server.origin}/api/sensors`)).json()).desktopUpdate.filename;
  assert.match(fileName, /^Torvi-linux-(x64|arm64)$/);
  assert.equal(await link.getAttribute('title'), fileName);
  assert.equal(await link.getAttribute('target'), '_blank');
  assert.equal(await link.getAttribute('href'), '/api/update/download?version=0.1.3');

  const reply = await fetch(`${server.origin}/api/update/download?version=0.1.3`);
  assert.equal(reply.status, 200);
  assert.equal(reply.headers.get('content-disposition'), `attachment; filename="${fileName}"`);
  assert.equal(await reply.text(), 'torvi release bytes\n');
  assert.deepEqual(problems, []);
  await context.close();
});
