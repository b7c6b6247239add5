// Saves what a new user sees at the window's size (sign-in, registration, main screen) as PNG files,
// from the real program and the devstack, for a person to look at. Not a test; run by hand:
//   ORVANE_BIN=build/test/src/orvane/orvane DEVSTACK_BIN=build/test/tools/devstack/devstack \
//     node tests/ui/screenshots.js OUTDIR
'use strict';
const path = require('node:path');
const fs = require('node:fs');
const w = require('./lib/world');
const { waitVisible, waitText } = require('./lib/page');

async function main() {
  const out = process.argv[2];
  if (!out) throw new Error('usage: node screenshots.js OUTDIR');
  fs.mkdirSync(out, { recursive: true });
  const dev = await w.startDevstack();
  const app = await w.startOrvane(dev);
  const browser = await w.launchBrowser();
  try {
    const { page } = await w.openPage(browser, app);
    await waitVisible(page, '#lBox');
    await page.screenshot({ path: path.join(out, 'sign-in.png') });
    await page.click('#lToReg');
    await page.screenshot({ path: path.join(out, 'registration.png') });
    await page.fill('#rEmail', 'new.user@example.test');
    await page.fill('#rPass', 'correct-horse-1');
    await page.fill('#rPass2', 'correct-horse-1');
    await page.click('#rGo');
    await waitText(page, '#countryCard .cc-title', 'Германия · Франкфурт');
    await page.waitForTimeout(3000); // let the welcome toast go
    await page.screenshot({ path: path.join(out, 'main.png') });
    await page.click('#countryCard');
    await waitText(page, '#sheetTitle', 'Выбор страны');
    await page.screenshot({ path: path.join(out, 'countries.png') });
    await page.click('#sheetShade', { position: { x: 20, y: 20 } });
    await page.click('#bottomBar [data-tab=settings]');
    await page.screenshot({ path: path.join(out, 'settings.png') });
  } finally {
    await browser.context.close();
    await w.stop(app.child);
    await w.stop(dev.child);
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
