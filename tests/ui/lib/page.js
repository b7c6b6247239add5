// Small page helpers shared by the browser tests: exact-text waits and bridge-state reads.
'use strict';

function escapeRe(s) { return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'); }

// Waits until the element shows exactly this text (whitespace as the browser normalises it).
async function waitText(page, selector, text, timeout) {
  await page.locator(selector, { hasText: new RegExp('^\\s*' + escapeRe(text) + '\\s*$') })
    .first().waitFor({ state: 'visible', timeout: timeout || 15000 });
}

async function waitVisible(page, selector, timeout) {
  await page.locator(selector).first().waitFor({ state: 'visible', timeout: timeout || 15000 });
}
async function waitHidden(page, selector, timeout) {
  await page.locator(selector).first().waitFor({ state: 'hidden', timeout: timeout || 15000 });
}

// Reads a stored page value through the program's own bridge.
function stored(page, key) { return page.evaluate((k) => OV.get(k, ''), key); }

// Russian digit grouping uses a no-break space; tests write a plain one.
function plain(s) { return String(s).replace(/[\u00a0\u202f]/g, ' ').replace(/\s+/g, ' ').trim(); }

// Waits until the element's text, with its spaces made plain, is exactly this.
async function waitPlain(page, selector, text, timeout) {
  const end = Date.now() + (timeout || 15000);
  let last = null;
  for (;;) {
    last = await page.locator(selector).first().textContent({ timeout: 1000 }).catch(() => null);
    if (last !== null && plain(last) === text) return;
    if (Date.now() > end) throw new Error(selector + ': wanted "' + text + '", shows "' + (last === null ? '(nothing)' : plain(last)) + '"');
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Signs in through the form and waits for the tabs.
async function signIn(page, email, password) {
  await waitVisible(page, '#lBox');
  await page.fill('#lEmail', email);
  await page.fill('#lPass', password);
  await page.click('#lGo');
  await waitVisible(page, '#tabs');
}

// Answers the bridge's open and copy commands in the browser, so a test never starts the desktop's
// opener; the calls are still recorded by openPage's request log.
async function keepDesktopOut(page) {
  for (const cmd of ['open', 'copy']) {
    await page.route('**/bridge/' + cmd, (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: '{"r":null}\n' }));
  }
}

// After a vpnStart: waits until the program has the attempt (its state "connecting" while it
// verifies the tunnel, or already "on") and the page's own connect steps are over, then presses the
// power button, which disconnects (from "on" that includes giving the proxy settings back).
async function disconnectStarted(page) {
  const end = Date.now() + 30000;
  for (;;) {
    const taken = await page.evaluate(() => {
      const s = JSON.parse(OV.vpnState()).state;
      return !connecting && (s === 'connecting' || s === 'on');
    });
    if (taken) break;
    if (Date.now() > end) throw new Error('the program never took the connect over');
    await new Promise((r) => setTimeout(r, 50));
  }
  await page.click('#power');
  await waitText(page, '#vpnStatus', 'Не подключено');
}

module.exports = { waitText, waitVisible, waitHidden, stored, plain, waitPlain, keepDesktopOut, disconnectStarted, signIn };
