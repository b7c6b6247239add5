// A new user's whole way through the page against the real program and the devstack: registration,
// sign-out, a wrong and a right password, the account, the first connect (device registration, access
// link, vpnStart), the device limit and its resolution, and sign-out.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const w = require('./lib/world');
const { waitText, waitVisible, stored, plain, disconnectStarted } = require('./lib/page');

const EMAIL = 'new.user@example.test';
const PASSWORD = 'correct-horse-1';

test('a new user registers, signs in, connects, moves a device over the limit and signs out', async (t) => {
  const dev = await w.startDevstack();
  t.after(() => w.stop(dev.child));
  const app = await w.startOrvane(dev);
  t.after(() => w.stop(app.child));
  const browser = await w.launchBrowser();
  t.after(() => browser.context.close());
  const { page, calls, errors } = await w.openPage(browser, app);

  await t.test('registration signs in and shows the tabs', async () => {
    await waitVisible(page, '#lBox');
    await page.fill('#lEmail', EMAIL);
    await page.click('#lToReg');
    assert.equal(await page.inputValue('#rEmail'), EMAIL, 'the typed email is carried over');
    await page.fill('#rPass', 'short-pw1');
    await page.fill('#rPass2', 'short-pw1');
    await page.click('#rGo');
    await waitText(page, '#rErr', 'Пароль — минимум 10 символов');
    assert.equal(w.callsOf(calls, 'api').length, 0, 'a short password is refused without a request');

    await page.fill('#rPass', PASSWORD);
    await page.fill('#rPass2', PASSWORD + 'x');
    await page.click('#rGo');
    await waitText(page, '#rErr', 'Пароли не совпадают');

    await page.fill('#rPass2', PASSWORD);
    await page.click('#rGo');
    await waitVisible(page, '#tabs');
    await waitText(page, '#toast', 'Аккаунт создан');
    assert.equal(await page.inputValue('#rPass'), '');
  });

  await t.test('the account and the countries are shown', async () => {
    await waitText(page, '#vpnSubs .row-sub', '0/1 устр. · ' + EMAIL);
    await waitText(page, '#vpnSubs .badge', 'АКТИВЕН');
    await waitText(page, '#countryCard .cc-title', 'Германия · Франкфурт');
    await waitText(page, '#vpnStatus', 'Не подключено');
    const cache = JSON.parse(await stored(page, 'cacheV1'));
    assert.equal(cache.a.email, EMAIL);
  });

  await t.test('sign-out returns to the sign-in screen', async () => {
    await page.click('#bottomBar [data-tab=profile]');
    await page.click('#logout');
    await waitVisible(page, '#lBox');
    assert.equal(await page.evaluate(() => OV.hasSession()), false);
    assert.equal(await stored(page, 'cacheV1'), '');
  });

  await t.test('a wrong password shows the service error, the right one signs in', async () => {
    await page.fill('#lEmail', EMAIL);
    await page.fill('#lPass', 'wrong-password-1');
    await page.click('#lGo');
    await waitText(page, '#lErr', 'Неверный email или пароль');
    await page.fill('#lPass', '');
    await page.click('#lGo');
    await waitText(page, '#lErr', 'Введите email и пароль');
    await page.fill('#lPass', PASSWORD);
    await page.click('#lGo');
    await waitVisible(page, '#tabs');
    assert.equal(await page.inputValue('#lPass'), '', 'the password field is cleared');
    await waitText(page, '#vpnSubs .row-sub', '0/1 устр. · ' + EMAIL);
  });

  let firstDevice = '';
  await t.test('picking a country and connecting registers the device and starts the tunnel with its link', async () => {
    await page.click('#countryCard');
    await waitText(page, '#sheetTitle', 'Выбор страны');
    await waitText(page, '#sheetSub', 'Доступно стран: 4');
    await page.click('#sheetBody [data-node=nl]');
    await waitText(page, '#sheetConnect', 'Подключиться: Нидерланды');
    await page.click('#sheetConnect');
    await w.until(() => w.callsOf(calls, 'vpnStart').length === 1, 'vpnStart');
    const link = w.callsOf(calls, 'vpnStart')[0].args[0];
    assert.match(link, /^vless:\/\/[0-9a-f-]{36}@/);

    firstDevice = await stored(page, 'deviceId');
    assert.match(firstDevice, /^dev-/);
    const links = JSON.parse(await stored(page, 'linksV1'));
    assert.deepEqual(links, { [firstDevice + '|nl']: link }, 'the link is kept per device and country');
    assert.deepEqual(JSON.parse(await stored(page, 'recent')), ['nl']);
    assert.equal(await stored(page, 'connNode'), 'nl');
    assert.equal(await stored(page, 'connCity'), 'Амстердам');

    const cookie = await w.webSession(dev, EMAIL, PASSWORD);
    const devices = await w.devRequest(dev, 'GET', '/api/user/devices', undefined, cookie);
    const mine = devices.data.devices.find((d) => d.id === firstDevice);
    assert.equal(mine.platform, 'windows');
    assert.ok(mine.name.startsWith('Windows'), 'registered under the computer name: ' + mine.name);

    // The program verifies the devstack's tunnel: the page shows it on, with the country and the
    // traffic that the check pages took through the tunnel; the power button ends it.
    await waitText(page, '#vpnStatus', 'Подключено', 60000);
    await waitVisible(page, '#traffic');
    assert.match(plain(await page.textContent('#vpnSub')), /^\d\d:\d\d:\d\d · Нидерланды/);
    assert.match(plain(await page.textContent('#trafDown')), /^↓ \d/);
    assert.notEqual(plain(await page.textContent('#trafDown')), '↓ 0 Б', 'the check pages came through the tunnel');
    await disconnectStarted(page);
  });

  await t.test('over the device limit the page offers to move access here, then connects', async () => {
    // In the web account the user switches this computer off and adds a phone: the limit of one is taken.
    const cookie = await w.webSession(dev, EMAIL, PASSWORD);
    let r = await w.devRequest(dev, 'POST', '/api/user/devices/' + firstDevice + '/revoke', {}, cookie);
    assert.equal(r.status, 200);
    r = await w.devRequest(dev, 'POST', '/api/user/devices', { name: 'Телефон Ани', platform: 'android' }, cookie);
    assert.equal(r.status, 201);
    const phone = r.data.device.id;

    await page.click('#power');
    await waitText(page, '#sheetTitle', 'Лимит устройств');
    await waitText(page, '#sheetSub', '1 из 1');
    const row = page.locator('#sheetBody [data-device="' + phone + '"]');
    await waitText(page, '#sheetBody .device-row .cc-title', 'Телефон Ани');
    await row.locator('button', { hasText: 'Перенести' }).click();
    await waitText(page, '#sheetBody .confirm p',
      '«Телефон Ани» будет отключено от VPN, а доступ перейдёт на этот компьютер. Продолжить?');
    await row.locator('button', { hasText: 'Перенести сюда' }).click();
    await waitText(page, '#toast', 'Доступ перенесён на этот компьютер');
    await w.until(() => w.callsOf(calls, 'vpnStart').length === 2, 'the second vpnStart');

    const second = await stored(page, 'deviceId');
    assert.match(second, /^dev-/);
    assert.notEqual(second, firstDevice);
    const link = w.callsOf(calls, 'vpnStart')[1].args[0];
    assert.equal(JSON.parse(await stored(page, 'linksV1'))[second + '|nl'], link);
    const devices = await w.devRequest(dev, 'GET', '/api/user/devices', undefined, cookie);
    assert.equal(devices.data.devices.find((d) => d.id === phone).status, 'revoked');
    assert.equal(devices.data.devices.find((d) => d.id === second).status, 'active');
    const revoke = (await w.devRequest(dev, 'GET', '/__devstack/requests')).data.requests
      .filter((q) => q.target.endsWith('/revoke')).pop();
    assert.equal(revoke.target, '/api/user/devices/' + encodeURIComponent(phone) + '/revoke');
  });

  await t.test('sign-out from the profile tab', async () => {
    await page.click('#bottomBar [data-tab=profile]');
    await page.click('#logout');
    await waitVisible(page, '#lBox');
    assert.equal(await stored(page, 'linksV1'), '');
    assert.equal(await stored(page, 'deviceId'), '');
  });

  await t.test('the three-step password reset, with the code typed in pairs', async () => {
    await page.fill('#lEmail', EMAIL);
    await page.click('#lForgot');
    assert.equal(await page.inputValue('#fEmail'), EMAIL, 'the typed email is carried over');
    await page.click('#fSend');
    await waitText(page, '#fSentNote',
      'Если аккаунт с ' + EMAIL + ' есть, мы отправили на эту почту код. Проверьте и папку «Спам».');
    await page.click('#fResend');
    await waitText(page, '#toast', 'Новый код отправлен');
    await w.until(async () => (await w.devRequest(dev, 'GET', '/__devstack/requests')).data
      .requests.filter((q) => q.target === '/api/user/password-reset/request').length === 2, 'the second code request');
    const code = (await w.devRequest(dev, 'GET', '/__devstack/reset-code?email=' + encodeURIComponent(EMAIL))).data.code;

    await page.fill('#fCode', '12345');
    await page.click('#fVerify');
    await waitText(page, '#fErr', 'Введите 6 цифр из письма');
    const wrong = code === '000000' ? '111111' : '000000';
    await page.fill('#fCode', wrong);
    await page.click('#fVerify');
    await waitText(page, '#fErr', 'Код неверный или уже истёк');
    await page.fill('#fCode', code.slice(0, 2) + ' ' + code.slice(2, 4) + ' ' + code.slice(4));
    await page.click('#fVerify');
    await waitVisible(page, '#fStep3');
    assert.equal(await page.textContent('#fErr'), '', 'a step change clears the error line');

    await page.fill('#fPass', 'new-secret-22');
    await page.fill('#fPass2', 'new-secret-23');
    await page.click('#fSave');
    await waitText(page, '#fErr', 'Пароли не совпадают');
    await page.fill('#fPass2', 'new-secret-22');
    await page.click('#fSave');
    await waitVisible(page, '#lBox');
    await waitText(page, '#lErr', 'Пароль изменён — войдите с новым паролем');
    assert.equal(await page.inputValue('#lEmail'), EMAIL);
    assert.equal(await page.inputValue('#lPass'), '');
    await page.fill('#lPass', 'new-secret-22');
    await page.click('#lGo');
    await waitVisible(page, '#tabs');
    assert.deepEqual(errors, []);
  });
});
