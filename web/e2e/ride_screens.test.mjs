// What the eye and the thumb need from the riding screens: rides named by
// when riding began, labels and digits with contrast over light and dark map
// tiles, 44×44 px targets on the phone, and the whole route filling the map
// the floating panels leave free.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { DESKTOP, PHONE, connectTrainer, openBoth, showPanel, startRig, stopRig } from './riding.mjs';
import { checkTargetSizes } from './layout.mjs';
import { openInterface, postJson, rideCsv, screenshotPath } from './support.mjs';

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

let rig;
let server;
let browser;

before(async () => {
  rig = await startRig(storeRides);
  ({ server, browser } = rig);
});

after(() => stopRig(rig));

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
    const behind = over(
      parse(style.backgroundColor),
      tile.map((c) => c * brightness),
    );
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
        worst[`${kind}Text`] =
          `${node.textContent.trim().slice(0, 30)} (${text.color} on rgb(${background.map(Math.round)}))`;
      }
    }
  }
  return worst;
}

test('labels and digits keep their contrast over light and dark tiles; phone controls are at least 44×44 px', async () => {
  await connectTrainer(server.origin);
  const { desk, phone } = await openBoth(browser, server.origin);
  await desk.page.getByRole('button', { name: '开始训练' }).click();
  await desk.page.getByTestId('workout-state').filter({ hasText: '训练进行中' }).waitFor();
  await phone.page.getByTestId('cockpit-stage').waitFor();

  const tiles = {
    light: [255, 255, 255],
    'OpenStreetMap land': [242, 239, 233],
    water: [170, 211, 223],
    dark: [24, 30, 38],
  };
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
    assert.deepEqual(await checkTargetSizes(phone.page), [], `controls under 44×44 px in ${tab}`);
  }
  await phone.page.screenshot({ path: screenshotPath('ride-flow-phone-map') });

  await desk.page.getByRole('button', { name: '停止训练' }).click();
  await desk.page.getByRole('button', { name: '停止并结束骑行' }).click();
  const finish = phone.page.getByRole('dialog', { name: '骑行已结束' });
  await finish.waitFor();
  assert.deepEqual(await checkTargetSizes(phone.page), [], 'controls under 44×44 px in the finish dialog');
  await finish.getByRole('button', { name: '仅保存本地' }).click();
  await finish.waitFor({ state: 'detached' });
  await desk.context.close();
  await phone.context.close();
});

test('the whole route fills the map the floating panels leave free, under none of them', async () => {
  // A wide route and a tall one.
  for (const [routeId, name] of [
    ['moganshan', '莫干山盘山爬坡'],
    ['qinling', '西安秦岭沣峪口'],
  ]) {
    assert.equal((await postJson(server.origin, '/api/routes/select', { routeId })).status, 200);
    for (const viewport of [DESKTOP, PHONE]) {
      const { page, context } = await openInterface(browser, server.origin, { viewport });
      if (viewport === PHONE) await page.getByRole('radio', { name: '地图', exact: true }).click();
      await page.getByRole('button', { name }).waitFor();
      await page.getByRole('status').filter({ hasText: '在线' }).waitFor();
      // The route's own line (its colour), drawn: not the ridden part or the rider's.
      const routeLine = '.leaflet-overlay-pane path[stroke="#ffb23f"]';
      await page.waitForFunction((line) => document.querySelector(line)?.getAttribute('d')?.includes('L'), routeLine);
      await page.getByRole('button', { name: '全程' }).click();
      const where = `${routeId} at ${viewport.width} px`;
      const framed = await page.evaluate((routeLine) => {
        const line = document.querySelector(routeLine).getBoundingClientRect().toJSON();
        const map = document.querySelector('.route-map').getBoundingClientRect().toJSON();
        const panels = [...document.querySelectorAll('.hud-panel, .compact-switch, .map-controls, .elevation-dock')]
          .filter((node) => node.getClientRects().length > 0)
          .map((node) => node.getBoundingClientRect().toJSON());
        const meets = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
        // Drawn a third larger about its centre, the route would reach a panel or the map's edge.
        const [cx, cy] = [(line.left + line.right) / 2, (line.top + line.bottom) / 2];
        const [w, h] = [(line.width * 4) / 3, (line.height * 4) / 3];
        const grown = { left: cx - w / 2, right: cx + w / 2, top: cy - h / 2, bottom: cy + h / 2 };
        const outside =
          grown.left < map.left || grown.right > map.right || grown.top < map.top || grown.bottom > map.bottom;
        return {
          route: line,
          under: panels.filter((p) => meets(p, line)),
          fills: outside || panels.some((p) => meets(p, grown)),
        };
      }, routeLine);
      await page.screenshot({ path: screenshotPath(`ride-flow-whole-route-${routeId}-${viewport.width}`) });
      assert.deepEqual(framed.under, [], `${where}: the route ${JSON.stringify(framed.route)} lies under a panel`);
      assert.ok(framed.fills, `${where}: the route is drawn small (${JSON.stringify(framed.route)})`);
      await context.close();
    }
  }
});
