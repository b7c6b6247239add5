// The page by keyboard alone and for a screen reader: axe-core (pinned in package-lock.json) finds no
// violations on the sign-in, VPN, profile, settings and payment screens and on the sheets and the support
// chat; Tab reaches every control, Enter and Space work them, Escape closes sheets and focus comes back.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const w = require('./lib/world');
const { waitText, waitVisible, waitHidden, keepDesktopOut } = require('./lib/page');

const EMAIL = 'keys@example.test';
const PASSWORD = 'keyboard-only-1';
const AXE = require.resolve('axe-core/axe.min.js');

// Runs axe-core on the page as it is now and fails with every violation's rule and elements.
async function noViolations(page, what) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ path: AXE });
  const found = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations.map((v) => v.id + ' (' + v.impact + '): ' + v.help + '\n    ' +
      v.nodes.map((n) => n.target.join(' ') + ' — ' + n.failureSummary.replace(/\s+/g, ' ')).join('\n    '));
  });
  assert.deepEqual(found, [], what + ':\n' + found.join('\n'));
}

// Presses Tab until the focused element matches the selector; fails if it is never reached.
async function tabTo(page, selector, max) {
  for (let i = 0; i < (max || 60); i++) {
    await page.keyboard.press('Tab');
    if (await page.evaluate((s) => !!document.activeElement && document.activeElement.matches(s), selector)) return;
  }
  throw new Error('Tab never reached ' + selector);
}
const focused = (page) => page.evaluate(() => {
  const el = document.activeElement;
  return el ? (el.id || el.getAttribute('data-tab') || el.getAttribute('data-sheet') || el.className || el.tagName) : '';
});

test('keyboard only, with axe-core on every screen', async (t) => {
  const { dev, app, browser } = await w.worldWithUser(t, { email: EMAIL, password: PASSWORD, deviceLimit: 2 });
  const { page, calls, errors } = await w.openPage(browser, app);
  await keepDesktopOut(page);

  await t.test('sign-in, registration and reset screens', async () => {
    await waitVisible(page, '#lBox');
    await noViolations(page, 'sign-in');
    await page.click('#lToReg');
    await noViolations(page, 'registration');
    await page.click('#rToLogin');
    await page.click('#lForgot');
    await noViolations(page, 'password reset');
    await page.click('#fToLogin');
  });

  await t.test('signing in with the keyboard', async () => {
    await page.focus('#lEmail');
    await page.keyboard.type(EMAIL);
    await page.keyboard.press('Tab');
    await page.keyboard.type(PASSWORD);
    await page.keyboard.press('Enter');
    await waitVisible(page, '#tabs');
    await waitText(page, '#countryCard .cc-title', 'Германия · Франкфурт');
    await waitVisible(page, '#vpnSubs .subs-card');
    await noViolations(page, 'VPN tab');
  });

  await t.test('the country card and its sheet', async () => {
    await tabTo(page, '#countryCard .cc-main');
    await page.keyboard.press('Enter');
    await waitText(page, '#sheetTitle', 'Выбор страны');
    await noViolations(page, 'country sheet');
    await tabTo(page, '[data-node=nl] .cc-main', 30);
    await page.keyboard.press('Space');
    await waitText(page, '#sheetConnect', 'Подключиться: Нидерланды');
    assert.equal(await page.evaluate(() => document.activeElement.closest('[data-node]').getAttribute('data-node')), 'nl',
      'focus stays on the picked row');
    await tabTo(page, '[data-node=nl] .star', 3);
    await page.keyboard.press('Enter');
    assert.equal(await page.getAttribute('[data-node=nl] .star', 'aria-pressed'), 'true');
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-star')), 'nl');
    await page.keyboard.press('Escape');
    await waitHidden(page, '#sheet');
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains('cc-main')), true, 'focus returns to the card');
    // Opening a tab refreshes the data and redraws its cards (here at once): the keyboard stays
    // on the redrawn card instead of falling back to the page's top.
    await page.evaluate(() => refresh());
    assert.equal(await page.evaluate(() => document.activeElement.matches('#countryCard .cc-main')), true,
      'focus stays on the card after a refresh, not on ' + await focused(page));
  });

  await t.test('a sheet keeps Tab inside it and Escape closes it', async () => {
    await tabTo(page, '#bottomBar [data-tab=profile]');
    await page.keyboard.press('Enter');
    await waitVisible(page, '#t-profile');
    await waitVisible(page, '#profileSubs .subs-card');
    await noViolations(page, 'profile tab');
    await tabTo(page, '#profileSubs [data-sheet=renew]');
    await page.keyboard.press('Space');
    await waitText(page, '#sheetTitle', 'Продление');
    await waitText(page, '#renewDevices', '2');
    await noViolations(page, 'renewal and payment sheet');
    for (let i = 0; i < 14; i++) {
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => !!document.activeElement.closest('#sheet')), true,
        'Tab left the sheet for ' + await focused(page));
    }
    await tabTo(page, '[data-renew=plus]', 14);
    await page.keyboard.press('Enter');
    await waitText(page, '#renewDevices', '3');
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-renew')), 'plus', 'focus stays on +');
    await tabTo(page, '[data-plan=m1]', 14);
    await page.keyboard.press('Space');
    assert.equal(await page.getAttribute('[data-plan=m1]', 'aria-pressed'), 'true');
    await page.keyboard.press('Escape');
    await waitHidden(page, '#sheet');
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-sheet')), 'renew');
    await page.evaluate(() => refresh());
    assert.equal(await page.evaluate(() => !!document.activeElement.closest('#profileSubs') &&
      document.activeElement.getAttribute('data-sheet')), 'renew', 'focus stays on the redrawn renew button');
  });

  await t.test('every profile item works from the keyboard', async () => {
    const sheets = [['invite', '🎁 VPN бесплатно'], ['code', 'Активировать код'], ['payments', 'Оплата'], ['history', 'История операций']];
    for (const [name, title] of sheets) {
      await tabTo(page, '#t-profile [data-sheet=' + name + ']');
      await page.keyboard.press('Enter');
      await waitText(page, '#sheetTitle', title);
      if (name === 'invite') await waitText(page, '#refStats .empty', 'Пока никого. Отправьте ссылку другу!');
      await noViolations(page, name + ' sheet');
      await page.keyboard.press('Escape');
      await waitHidden(page, '#sheet');
    }
    await tabTo(page, '[data-legal=terms]');
    await page.keyboard.press('Enter');
    await waitVisible(page, '#sheetBody .legal');
    await noViolations(page, 'legal sheet');
    await page.keyboard.press('Escape');
    await waitHidden(page, '#sheet');

    // The version card checks for updates from the keyboard too.
    await waitText(page, '#updLine', 'v1.0.26 (Актуальная)');
    const checks = w.callsOf(calls, 'updateCheck').length;
    await tabTo(page, '#versionCard');
    await page.keyboard.press('Enter');
    await w.until(() => w.callsOf(calls, 'updateCheck').length > checks, 'a forced update check');
    assert.deepEqual(w.callsOf(calls, 'updateCheck').pop().args, [true]);

    await tabTo(page, '[data-screen=support]');
    await page.keyboard.press('Enter');
    await waitVisible(page, '#support');
    await waitVisible(page, '#supportBody .bubble');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'supportInput');
    await noViolations(page, 'support chat');
    for (let i = 0; i < 8; i++) {
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => !!document.activeElement.closest('#support')), true, 'Tab left the chat');
    }
    await page.keyboard.press('Escape');
    await waitHidden(page, '#support');
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-screen')), 'support');
  });

  await t.test('settings: switches by Space, the rules item by Enter', async () => {
    await tabTo(page, '#bottomBar [data-tab=settings]');
    await page.keyboard.press('Enter');
    await waitVisible(page, '#t-settings');
    await noViolations(page, 'settings tab');
    await tabTo(page, 'input[data-flag=killSwitch]');
    await page.keyboard.press('Space');
    assert.equal(await page.evaluate(() => OV.getBool('killSwitch', false)), true);
    await tabTo(page, '#rulesItem');
    await page.keyboard.press('Enter');
    await waitText(page, '#toast', 'Выбор приложений появится в следующем обновлении');
    await page.keyboard.press('Escape'); // back to the VPN tab
    await waitVisible(page, '#t-vpn');
    await tabTo(page, '#bottomBar [data-tab=news]');
    await page.keyboard.press('Space');
    await waitVisible(page, '#t-news');
    await noViolations(page, 'news tab');
    assert.deepEqual(errors, []);
  });
});
