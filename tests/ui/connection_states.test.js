// How the VPN tab shows the connection's states and error codes, and what it does on its own when the
// tunnel degrades. The program's connection control is the other side of vpnState; the states it would
// report are fed to the page here by answering that one bridge command, everything else is the real
// program and the devstack. Time inside the page is Playwright's clock.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const w = require('./lib/world');
const { waitText, waitHidden, stored, signIn } = require('./lib/page');

const EMAIL = 'states@example.test';
const PASSWORD = 'states-user-pw1';

test('connection states, error texts and the degraded-tunnel repair', async (t) => {
  const { dev, app, browser } = await w.worldWithUser(t, { email: EMAIL, password: PASSWORD, deviceLimit: 2 });
  const { page, calls, errors } = await w.openPage(browser, app, { clock: true });

  let vpn = { state: 'off', error: '', since: 0, detail: '', exitIp: '', notice: '' };
  let traffic = '';
  const set = (s) => { vpn = Object.assign({ state: 'off', error: '', since: 0, detail: '', exitIp: '', notice: '' }, s); };
  await page.route('**/bridge/vpnState', (route) =>
    route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ r: vpn }) }));
  await page.route('**/bridge/get', (route) => {
    const args = JSON.parse(route.request().postData() || '[]');
    if (args[0] !== 'traffic') return route.continue();
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ r: traffic }) });
  });

  await signIn(page, EMAIL, PASSWORD);
  await waitText(page, '#countryCard .cc-title', 'Германия · Франкфурт');
  await page.click('#power');
  await w.until(() => w.callsOf(calls, 'vpnStart').length === 1, 'the first vpnStart');
  const now = () => page.evaluate(() => Date.now());

  await t.test('each state has its status line, look and the line under it', async () => {
    const cases = [
      { s: { state: 'connecting', detail: 'Проверяем туннель…' }, status: 'Подключение…', sub: 'Проверяем туннель…', look: 'connecting' },
      { s: { state: 'error', error: 'port_busy' }, status: 'Не удалось подключиться', look: '', toast: true,
        sub: 'Порт VPN занят другой программой (10808/10809). Закройте другие VPN-клиенты и попробуйте снова.' },
      { s: { state: 'error', error: 'awg_start_failed' }, status: 'Не удалось подключиться', look: '',
        sub: 'Не удалось подключиться (awg_start_failed)' },
      { s: { state: 'blocked', error: 'no_internet' }, status: 'Соединение прервано — трафик заблокирован', look: 'blocked', toast: true,
        sub: 'Нет интернета. Проверьте подключение к сети без VPN.' },
      { s: { state: 'off' }, status: 'Не подключено', sub: '', look: '' }
    ];
    for (const c of cases) {
      set(c.s);
      await waitText(page, '#vpnStatus', c.status);
      if (c.sub) await waitText(page, '#vpnSub', c.sub);
      else assert.equal(await page.textContent('#vpnSub'), '');
      assert.equal(await page.getAttribute('#power', 'class'), 'power' + (c.look ? ' ' + c.look : ''));
      // Entering an error state announces its code once; staying in it does not toast again.
      if (c.toast) await waitText(page, '#toast', c.sub);
    }
  });

  await t.test('on: the time since, the country, the traffic, and the toast on arrival', async () => {
    set({ state: 'connecting', detail: 'Подключаемся…' });
    await waitText(page, '#vpnStatus', 'Подключение…');
    traffic = '1536,5368709120,' + (await now());
    set({ state: 'on', since: (await now()) - 3723000, notice: 'Другой прокси был выключен' });
    await waitText(page, '#vpnStatus', 'Подключено');
    // 1 h 2 min 3 s since the start; a page drawn a few seconds late on a busy machine shows a
    // little more, never less.
    await page.locator('#vpnSub', { hasText: /^\s*01:02:0[3-9]  ·  Германия, Франкфурт\s*$/ })
      .first().waitFor({ state: 'visible', timeout: 15000 });
    await w.until(async () => (await page.textContent('#toast')) === 'VPN подключён\nДругой прокси был выключен',
      'the arrival toast with the notice on its own line');
    await waitText(page, '#trafDown', '↓ 1,50 КБ');
    await waitText(page, '#trafUp', '↑ 5,00 ГБ');
    traffic = '';
    await waitHidden(page, '#traffic');
  });

  await t.test('degraded without traffic: one automatic reconnect, at most every 3 minutes', async () => {
    const stops = () => w.callsOf(calls, 'vpnStop').length;
    const starts = () => w.callsOf(calls, 'vpnStart').length;
    const stops0 = stops(), starts0 = starts();
    set({ state: 'degraded', error: 'no_traffic' });
    await waitText(page, '#vpnStatus', 'Нет связи через сервер');
    await waitText(page, '#vpnSub', 'Через этот сервер сейчас не идёт трафик. Выберите другой сервер.');
    await waitText(page, '#toast', 'Связь через сервер пропала — переподключаемся…');
    assert.equal(stops(), stops0 + 1);
    await page.clock.fastForward(1500);
    await w.until(() => starts() === starts0 + 1, 'the reconnect 1.5 s later');

    // Still degraded: the device check runs again every 15 s, but the next repair waits for 3 minutes.
    for (let i = 0; i < 4; i++) await page.clock.fastForward(15000);
    assert.equal(stops(), stops0 + 1, 'no second repair within 3 minutes');
    await page.clock.fastForward(121000);
    await w.until(() => stops() === stops0 + 2, 'the second repair after 3 minutes');
    await page.clock.fastForward(1500);
    await w.until(() => starts() === starts0 + 2, 'the second reconnect');
    await w.until(() => page.evaluate(() => !connecting), 'the reconnect to finish');
  });

  await t.test('degraded because the device was switched off: stop, and say why for 60 s', async () => {
    set({ state: 'off' });
    await waitText(page, '#vpnStatus', 'Не подключено');
    const cookie = await w.webSession(dev, EMAIL, PASSWORD);
    await w.devRequest(dev, 'POST', '/api/user/devices/' + (await stored(page, 'deviceId')) + '/revoke', {}, cookie);
    const stops0 = w.callsOf(calls, 'vpnStop').length;
    await page.clock.fastForward(16000); // the degraded check runs at most every 15 s
    set({ state: 'degraded', error: 'no_internet' });
    await w.until(() => w.callsOf(calls, 'vpnStop').length === stops0 + 1, 'vpnStop for the revoked device');
    set({ state: 'off' });
    await page.clock.fastForward(300);
    await waitText(page, '#toast', 'Это устройство отключено в личном кабинете.');
    await waitText(page, '#vpnSub', 'Это устройство отключено в личном кабинете.');
    await page.clock.fastForward(60000);
    await waitText(page, '#vpnStatus', 'Не подключено');
    await w.until(async () => (await page.textContent('#vpnSub')) === '', 'the stop reason to go after 60 s');
  });

  assert.deepEqual(errors, []);
});
