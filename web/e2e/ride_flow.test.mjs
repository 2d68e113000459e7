// The rider's flow around a ride against the fake BlueZ, on a desktop and a
// phone screen at once: start, switch mode, stop (asked once), save, and ride
// again; figures marked stale while the program is away and what became of
// the interrupted ride; rides named by when riding began; and what the eye
// and the thumb need (contrast over the map, 44 px targets on the phone).
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import {
  getJson,
  isFailedPoll,
  launchBrowser,
  openInterface,
  postJson,
  rideCsv,
  screenshotPath,
  startFakeBluez,
  startTorvi,
  stopAll,
  tempDir,
  waitFor,
} from './support.mjs';

const DESKTOP = { width: 1440, height: 900 };
const PHONE = { width: 390, height: 844 };

let dir;
let bus;
let server;
let browser;

/** A stored ride whose first row comes 113 s after its session was named, and one without rows. */
function storeRides(dataDir) {
  const named = new Date(2026, 11, 1, 4, 35, 0).getTime();
  const rows = Array.from({ length: 30 }, (_, i) => ({
    timestamp_ms: named + 113_000 + i * 1000,
    elapsed_s: i,
    power_w: 180,
    route_id: 'jietaisi',
  }));
  writeFileSync(join(dataDir, 'session-2026-12-01_04-35-00.csv'), rideCsv(rows));
  writeFileSync(join(dataDir, 'session-2026-12-02_06-10-00.csv'), rideCsv([]));
}

before(async () => {
  dir = tempDir('torvi-e2e-rider-flow-');
  bus = await startFakeBluez(dir.path);
  const dataDir = join(dir.path, 'data');
  mkdirSync(dataDir);
  storeRides(dataDir);
  server = await startTorvi({ dataDir, env: { DBUS_SYSTEM_BUS_ADDRESS: bus.address } });
  browser = await launchBrowser();
});

after(() => stopAll({ browser, server, fakes: [bus], dir }));

const sensors = () => getJson(server.origin, '/api/sensors');

async function connectTrainer() {
  if ((await sensors()).sensors.trainer?.status?.state === 'ready') return;
  const scan = await postJson(server.origin, '/api/ble/scan', { slot: 'trainer' });
  const trainer = scan.body.devices.find((d) => d.name === 'Fake Trainer');
  const connect = await postJson(server.origin, '/api/ble/connect', { slot: 'trainer', id: trainer.id });
  assert.ok([202, 204].includes(connect.status), `connect answered ${connect.status}`);
  await waitFor(async () => (await getJson(server.origin, '/api/sensors')).sensors.trainer?.status?.state === 'ready', {
    timeoutMs: 30_000,
    what: 'trainer ready',
  });
}


/** Both screens, each waiting until the trainer's 200 W shows. */
async function openBoth() {
  const desk = await openInterface(browser, server.origin, { viewport: DESKTOP });
  const phone = await openInterface(browser, server.origin, { viewport: PHONE });
  for (const { page } of [desk, phone]) await page.getByTestId('power').filter({ hasText: /^200$/ }).waitFor({ timeout: 30_000 });
  return { desk, phone };
}

/** Switches the phone's single panel. */
const showPanel = (phone, name) => phone.page.getByRole('radio', { name, exact: true }).click();

test('start, switch mode, stop asked once, save locally and ride again', async () => {
  await connectTrainer();
  const { desk, phone } = await openBoth();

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
  await desk.page.getByTestId('workout-state').filter({ hasText: '训练进行中' }).waitFor({ timeout: 30_000 });
  const session = (await sensors()).recording.sessionId;

  // The phone's figures carry the ride's time, distance and the stage with its countdown.
  await phone.page.getByTestId('cockpit-stage').filter({ hasText: /热身\s*\d+:\d\d/ }).waitFor({ timeout: 15_000 });
  await phone.page.getByTestId('cockpit-elapsed').filter({ hasText: /^0:0[1-9]|^0:[1-5]\d/ }).waitFor({ timeout: 15_000 });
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

  // ERG to slope and back: one workout, one recording.
  await desk.page.getByRole('radio', { name: '坡度模拟' }).click();
  await waitFor(async () => (await sensors()).workout.mode === 'slope', { what: 'slope mode' });
  await desk.page.getByRole('radio', { name: 'ERG 课表' }).click();
  await waitFor(async () => (await sensors()).workout.mode === 'erg', { what: 'ERG mode' });
  let doc = await sensors();
  assert.equal(doc.recording.sessionId, session);
  assert.equal(doc.workout.busy, true);

  // On the phone ■ sits apart from "+1m".
  const extend = await phone.page.getByRole('button', { name: '+1m' }).boundingBox();
  const stopBox = await phone.page.getByRole('button', { name: '停止训练' }).boundingBox();
  const apart = Math.max(stopBox.x - (extend.x + extend.width), stopBox.y - (extend.y + extend.height));
  assert.ok(apart >= 24, `■ is ${apart} px from +1m`);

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
    await finish.getByText('尚未连接 Strava').waitFor({ timeout: 30_000 });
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
  await desk.page.getByTestId('workout-state').filter({ hasText: '训练进行中' }).waitFor({ timeout: 30_000 });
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

test('a refusal stays until the rider acts, and never covers the phone’s panel switch', async () => {
  await postJson(server.origin, '/api/ble/disconnect', { slot: 'trainer' });
  await waitFor(async () => (await sensors()).sensors.trainer?.status?.state !== 'ready', { what: 'trainer gone' });
  const phone = await openInterface(browser, server.origin, { viewport: PHONE });
  await showPanel(phone, '训练');
  await phone.page.getByRole('button', { name: '开始训练' }).click();
  const alert = phone.page.getByRole('alert').filter({ hasText: '请先连接支持控阻的骑行台' });
  await alert.waitFor();

  // Ten more answers of the live state (longer than a notice used to last) change nothing it describes.
  for (let i = 0; i < 10; i += 1) await phone.page.waitForResponse((r) => r.url().endsWith('/api/sensors'));
  assert.equal(await alert.isVisible(), true);
  const notice = await alert.boundingBox();
  const tabs = await phone.page.locator('.compact-switch').boundingBox();
  assert.ok(notice.y >= tabs.y + tabs.height || notice.y + notice.height <= tabs.y, 'the notice covers the panel switch');
  await phone.page.screenshot({ path: screenshotPath('ride-flow-phone-notice') });

  await alert.getByRole('button', { name: '知道了' }).click();
  await alert.waitFor({ state: 'detached' });
  await phone.context.close();
});

test('figures go stale while the program is away, and the interrupted ride is accounted for', async () => {
  await connectTrainer();
  const { desk, phone } = await openBoth();
  await desk.page.getByRole('button', { name: '开始记录' }).click();
  await waitFor(async () => (await sensors()).recording.activeSeconds >= 2, { timeoutMs: 30_000, what: 'recorded seconds' });
  await desk.page.getByTestId('recording-state').filter({ hasText: '记录中' }).waitFor();
  // Both screens have seen recorded seconds before the program goes.
  await phone.page.getByTestId('cockpit-elapsed').filter({ hasText: /^0:0[1-9]|^0:[1-5]\d/ }).waitFor({ timeout: 15_000 });
  const ride = (await sensors()).recording;

  await server.stop();
  const stoppedAt = Date.now();
  for (const { page } of [desk, phone]) {
    await page.getByTestId('stale-badge').waitFor({ timeout: 3500 });
    assert.equal(await page.locator('.stage[data-stale]').count(), 1);
  }
  assert.ok(Date.now() - stoppedAt <= 3500);
  // The last figures stay readable but greyed, and the recording does not claim to be live.
  const power = desk.page.getByTestId('power');
  assert.equal(await power.innerText(), '200');
  assert.ok(Number(await power.evaluate((node) => getComputedStyle(node).opacity)) <= 0.6);
  await desk.page.getByTestId('recording-state').filter({ hasText: '未更新' }).waitFor();
  await desk.page.screenshot({ path: screenshotPath('ride-flow-offline') });
  await phone.page.screenshot({ path: screenshotPath('ride-flow-phone-offline') });

  await server.start();
  for (const { page } of [desk, phone]) {
    await page.getByTestId('stale-badge').waitFor({ state: 'detached', timeout: 10_000 });
    assert.equal(await page.locator('.stage[data-stale]').count(), 0);
  }
  // The ride that was open was closed and kept on this computer; the page says so and where to find it.
  const note = desk.page.getByTestId('interrupted-ride');
  await note.filter({ hasText: '已保存在本机' }).waitFor();
  assert.match(await note.innerText(), /骑行分析/);
  await showPanel(phone, '训练');
  await phone.page.getByTestId('interrupted-ride').waitFor();
  await desk.page.screenshot({ path: screenshotPath('ride-flow-after-restart') });
  await note.getByRole('button', { name: '查看' }).click();
  await desk.page.locator('.ride-choice').filter({ hasText: ride.sessionId.slice(8, 18) }).first().waitFor();
  assert.deepEqual(
    [...desk.problems, ...phone.problems].filter((p) => !isFailedPoll(p)),
    [],
  );
  await desk.context.close();
  await phone.context.close();
});

test('stored rides are named by when riding began', async () => {
  for (const viewport of [DESKTOP, PHONE]) {
    const { page, context } = await openInterface(browser, server.origin, { viewport });
    await page.getByRole('button', { name: '骑行分析' }).click();
    const titles = page.locator('.ride-choice .ride-title');
    await titles.filter({ hasText: '2026-12-01' }).waitFor();
    const shown = await titles.allInnerTexts();
    // The first row is 04:36:53; the session was named 04:35. A ride without rows keeps its session time.
    assert.ok(shown.includes('2026-12-01 04:36'), shown.join(', '));
    assert.ok(!shown.includes('2026-12-01 04:35'), shown.join(', '));
    assert.ok(shown.includes('2026-12-02 06:10'), shown.join(', '));
    await context.close();
  }
});

/**
 * The lowest contrast of the panels' texts over a map tile of one colour,
 * from the computed styles: the tile through the panel's backdrop filter
 * (its brightness), the panel's colour at its opacity, then every background
 * between the panel and the text. Disabled controls and canvas drawings are
 * not text a rider has to read. Large text (24 px, or 18.66 px bold) needs 3:1.
 */
function measureContrast(tile) {
  const parse = (text) => {
    const m = text.match(/rgba?\(([\d.]+),?\s*([\d.]+),?\s*([\d.]+)(?:\s*[,/]\s*([\d.]+%?))?\)/);
    if (!m) return null;
    const alpha = m[4] === undefined ? 1 : m[4].endsWith('%') ? parseFloat(m[4]) / 100 : Number(m[4]);
    return { rgb: [Number(m[1]), Number(m[2]), Number(m[3])], alpha };
  };
  const over = (top, below) => top.rgb.map((c, i) => c * top.alpha + below[i] * (1 - top.alpha));
  const luminance = (rgb) => {
    const [r, g, b] = rgb.map((c) => {
      const s = c / 255;
      return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const ratio = (a, b) => {
    const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  };
  const worst = { label: Infinity, large: Infinity, labelText: '', largeText: '' };
  for (const panel of document.querySelectorAll('.hud-panel, .elevation-dock')) {
    if (panel.getClientRects().length === 0) continue;
    const style = getComputedStyle(panel);
    const brightness = Number((style.backdropFilter.match(/brightness\(([\d.]+)\)/) ?? [0, 1])[1]);
    const behind = over(parse(style.backgroundColor), tile.map((c) => c * brightness));
    const walker = document.createTreeWalker(panel, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const element = node.parentElement;
      if (!node.textContent.trim() || element.closest('button:disabled, canvas, .u-legend')) continue;
      if (element.getClientRects().length === 0) continue;
      const chain = [];
      for (let e = element; e !== panel; e = e.parentElement) chain.unshift(e);
      let background = behind;
      for (const e of chain) {
        const bg = parse(getComputedStyle(e).backgroundColor);
        if (bg && bg.alpha > 0) background = over(bg, background);
      }
      const text = getComputedStyle(element);
      const colour = parse(text.color);
      const size = parseFloat(text.fontSize);
      const large = size >= 24 || (size >= 18.66 && Number(text.fontWeight) >= 700);
      const value = ratio(over(colour, background), background);
      const kind = large ? 'large' : 'label';
      if (value < worst[kind]) {
        worst[kind] = value;
        worst[`${kind}Text`] = `${node.textContent.trim().slice(0, 30)} (${text.color} on rgb(${background.map(Math.round)}))`;
      }
    }
  }
  return worst;
}

/** Every visible control of the page lower than `least` px. */
function lowControls(least) {
  return [...document.querySelectorAll('button, select, input, a[href], [role="radio"], [role="tab"]')]
    .filter((node) => node.getClientRects().length > 0 && getComputedStyle(node).visibility !== 'hidden')
    .map((node) => ({ text: (node.textContent || node.getAttribute('title') || node.tagName).trim(), h: node.getBoundingClientRect().height }))
    .filter((c) => c.h < least - 0.5);
}

test('labels and digits keep their contrast over light and dark tiles; phone controls are at least 44 px high', async () => {
  await connectTrainer();
  const { desk, phone } = await openBoth();
  await desk.page.getByRole('button', { name: '开始训练' }).click();
  await desk.page.getByTestId('workout-state').filter({ hasText: '训练进行中' }).waitFor({ timeout: 30_000 });
  await phone.page.getByTestId('cockpit-stage').waitFor({ timeout: 15_000 });

  const tiles = { light: [255, 255, 255], 'OpenStreetMap land': [242, 239, 233], water: [170, 211, 223], dark: [24, 30, 38] };
  for (const [screen, { page }] of Object.entries({ desktop: desk, phone })) {
    for (const tab of screen === 'phone' ? ['数据', '训练'] : [null]) {
      if (tab) await showPanel(phone, tab);
      for (const [name, tile] of Object.entries(tiles)) {
        const worst = await page.evaluate(measureContrast, tile);
        const where = `${screen}${tab ? ` ${tab}` : ''} over ${name}`;
        assert.ok(worst.label >= 4.5, `${where}: label "${worst.labelText}" at ${worst.label.toFixed(2)}:1`);
        assert.ok(worst.large >= 3, `${where}: digits "${worst.largeText}" at ${worst.large.toFixed(2)}:1`);
      }
    }
  }
  await desk.page.screenshot({ path: screenshotPath('ride-flow-contrast-desktop') });

  for (const tab of ['数据', '训练', '地图']) {
    await showPanel(phone, tab);
    assert.deepEqual(await phone.page.evaluate(lowControls, 44), [], `controls under 44 px in ${tab}`);
  }
  await phone.page.screenshot({ path: screenshotPath('ride-flow-phone-map') });

  await desk.page.getByRole('button', { name: '停止训练' }).click();
  await desk.page.getByRole('button', { name: '停止并结束骑行' }).click();
  const finish = phone.page.getByRole('dialog', { name: '骑行已结束' });
  await finish.waitFor({ timeout: 30_000 });
  assert.deepEqual(await phone.page.evaluate(lowControls, 44), [], 'controls under 44 px in the finish dialog');
  await finish.getByRole('button', { name: '仅保存本地' }).click();
  await finish.waitFor({ state: 'detached' });
  await desk.context.close();
  await phone.context.close();
});

test('the whole route is framed clear of the floating panels', async () => {
  for (const viewport of [DESKTOP, PHONE]) {
    const { page, context } = await openInterface(browser, server.origin, { viewport });
    if (viewport === PHONE) await page.getByRole('radio', { name: '地图', exact: true }).click();
    await page.getByRole('button', { name: '戒台寺正爬' }).waitFor();
    await page.getByRole('button', { name: '全程' }).click();
    await page.screenshot({ path: screenshotPath(`ride-flow-whole-route-${viewport.width}`) });
    const covered = await page.evaluate(() => {
      const line = [...document.querySelectorAll('.leaflet-overlay-pane path')]
        .map((path) => path.getBoundingClientRect().toJSON())
        .sort((a, b) => b.width * b.height - a.width * a.height)[0];
      const panels = [...document.querySelectorAll('.hud-panel, .compact-switch, .map-controls, .elevation-dock')]
        .filter((node) => node.getClientRects().length > 0)
        .map((node) => node.getBoundingClientRect().toJSON());
      const under = panels.filter((p) => p.left < line.right && line.left < p.right && p.top < line.bottom && line.top < p.bottom);
      return under.map((p) => JSON.stringify({ route: line, panel: p }));
    });
    assert.deepEqual(covered, [], `the route lies under a panel at ${viewport.width} px`);
    await page.screenshot({ path: screenshotPath(`ride-flow-whole-route-${viewport.width}`) });
    await context.close();
  }
});
