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

module.exports = { waitText, waitVisible, waitHidden, stored };
