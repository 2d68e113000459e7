// Renders public/favicon.svg into the two PNG icons of the index page and the
// manifest with the system's Chromium. Run by hand after changing the SVG.
import { readFile, writeFile } from 'node:fs/promises';
import { chromium } from 'playwright-core';

const svg = await readFile(new URL('../public/favicon.svg', import.meta.url), 'utf8');
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] });
for (const [name, size] of [
  ['apple-touch-icon.png', 180],
  ['icon-512.png', 512],
]) {
  const page = await browser.newPage({ viewport: { width: size, height: size } });
  // A full-bleed square: home screens and maskable icons round the corners themselves.
  const square = svg.replace('rx="14"', 'rx="0"');
  await page.setContent(
    `<body style="margin:0">${square.replace('<svg ', `<svg width="${size}" height="${size}" `)}</body>`,
  );
  await writeFile(new URL(`../public/${name}`, import.meta.url), await page.screenshot({ type: 'png' }));
  await page.close();
}
await browser.close();
