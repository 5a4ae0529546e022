// Draws the default pictures under static/images/ from the SVG sources in
// devtools/images/, rendered by Debian's chromium (playwright-core of the
// browser tests). Run after changing a source:
//   node devtools/draw_images.mjs
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(path.join(ROOT, 'tests/browser/package.json'));
const { chromium } = require('playwright-core');

const SRC = path.join(ROOT, 'devtools/images');
const OUT = path.join(ROOT, 'static/images');
const pictures = [
  // [source, output, size, type]
  ['visitor-mobile.svg', '1.png', 128, 'png'],
  ['visitor-desktop.svg', '2.png', 128, 'png'],
  ['agent.svg', '4.jpg', 128, 'jpeg'],
  ['icon.svg', 'icon.png', 192, 'png'],
];

const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox'] });
const page = await browser.newPage({ deviceScaleFactor: 1 });
for (const [src, out, size, type] of pictures) {
  const svg = fs.readFileSync(path.join(SRC, src), 'utf8');
  await page.setViewportSize({ width: size, height: size });
  await page.setContent(`<style>html,body{margin:0;background:transparent}svg{display:block;width:${size}px;height:${size}px}</style>${svg}`);
  const file = path.join(OUT, out);
  await page.screenshot({ path: file, type, omitBackground: type === 'png', ...(type === 'jpeg' ? { quality: 90 } : {}) });
  console.log(`${out}: ${fs.statSync(file).size} bytes`);
}
fs.copyFileSync(path.join(SRC, 'icon.svg'), path.join(OUT, 'icon.svg'));
await browser.close();
