// The version card on the profile tab: a real check against the devstack's update site (nothing new,
// then a newer signed version, offered while the tunnel is on), every phase and result the updater
// reports, fed to the page by answering updateState, and a whole real update: check → download →
// restart into the newer build, whose page tells the result. Time inside the page is Playwright's clock.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const w = require('./lib/world');
const fs = require('node:fs');
const { waitText, waitVisible, signIn } = require('./lib/page');

const EMAIL = 'updates@example.test';
const PASSWORD = 'updates-user-pw1';

test('the version card and the self-update', async (t) => {
  const { dev, app, browser } = await w.worldWithUser(t, { email: EMAIL, password: PASSWORD });
  const { page, calls, errors } = await w.openPage(browser, app, { clock: true });

  await waitVisible(page, '#lBox');
  assert.deepEqual(w.callsOf(calls, 'updateCheck')[0].args, [false], 'a check at page start, not forced');
  await signIn(page, EMAIL, PASSWORD);
  await page.click('#bottomBar [data-tab=profile]');

  // The tunnel as the page sees it (the install waits while it is on).
  let vpn = { state: 'on', since: 1 };
  await page.route('**/bridge/vpnState', (route) =>
    route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ r: vpn }) }));

  await t.test('a real check: up to date, then a newer version is offered while the tunnel is on', async () => {
    await waitText(page, '#updLine', 'v1.0.26 (Актуальная)');
    await waitText(page, '#versionCard .row-title', 'Версия приложения');
    await w.devRequest(dev, 'POST', '/__devstack/update', { windows: { version: '1.0.27', notes: 'Исправления и ускорение' } });
    await page.click('#versionCard');
    assert.deepEqual(w.callsOf(calls, 'updateCheck').pop().args, [true], 'tapping the card forces a check');
    await waitText(page, '#updLine', 'v1.0.26 (Доступна v1.0.27)');
    await waitText(page, '#versionCard .upd-notes', 'Исправления и ускорение');
    await waitText(page, '#versionCard [data-upd]', 'ОБНОВИТЬ');
    assert.equal(await page.getAttribute('#bottomBar [data-tab=profile]', 'class'), 'active dot');
    assert.equal(w.callsOf(calls, 'updateStart').length, 0, 'no install while connected');
  });

  let upd = { phase: 'none' };
  vpn = { state: 'off' };
  await page.route('**/bridge/updateState', (route) =>
    route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ r: upd }) }));
  const base = { current: '1.0.26', error: '', done: 0, total: 0 };

  await t.test('each phase has its line', async () => {
    const cases = [
      [{ phase: 'checking' }, 'Проверяем обновления…'],
      [{ phase: 'downloading', version: '1.0.27', done: 512, total: 1024 }, 'Загрузка v1.0.27… 50%'],
      [{ phase: 'downloading', version: '1.0.27', done: 512, total: 0 }, 'Загрузка v1.0.27… 0%'],
      [{ phase: 'verifying', version: '1.0.27' }, 'Проверка обновления…'],
      [{ phase: 'restarting', version: '1.0.27' }, 'Перезапуск с новой версией…'],
      [{ phase: 'error', error: 'network' }, 'Не удалось проверить обновления'],
      [{ phase: 'error', version: '1.0.27', error: 'bad_hash' }, 'Файл обновления повреждён при загрузке. Нажмите «Обновить» ещё раз.'],
      [{ phase: 'error', version: '1.0.27', error: 'something_new' }, 'Обновление не удалось. Текущая версия продолжает работать.'],
      [{ phase: 'none' }, 'Актуальная']
    ];
    // The card still shows the offer made while connected, which it redraws every 15 s.
    let busyBefore = false;
    for (const [state, line] of cases) {
      upd = Object.assign({}, base, state);
      // A busy phase redraws itself every 500 ms; the others are redrawn by a tap or the next check.
      const busy = ['checking', 'downloading', 'verifying', 'restarting'].includes(state.phase);
      if (!busy) await page.clock.fastForward(30 * 60 * 1000);
      else if (!busyBefore) await page.clock.fastForward(15000);
      busyBefore = busy;
      await waitText(page, '#updLine', 'v1.0.26 (' + line + ')');
      if (state.phase === 'downloading') {
        assert.equal(await page.getAttribute('#versionCard [role=progressbar]', 'aria-valuenow'), String(state.total ? 50 : 0));
      }
    }
    assert.equal(await page.getAttribute('#bottomBar [data-tab=profile]', 'class'), 'active', 'no dot without an update');
  });

  await t.test('ПОВТОРИТЬ after a failed install starts it again', async () => {
    upd = Object.assign({}, base, { phase: 'error', version: '1.0.27', error: 'bad_size' });
    await page.clock.fastForward(30 * 60 * 1000);
    await waitText(page, '#versionCard [data-upd]', 'ПОВТОРИТЬ');
    const before = w.callsOf(calls, 'updateStart').length;
    await page.click('#versionCard [data-upd]');
    await w.until(() => w.callsOf(calls, 'updateStart').length === before + 1, 'updateStart');
  });

  await t.test('a result is told once: updated, or why not', async () => {
    for (const [last, text] of [[{ ok: true, from: '1.0.25', to: '1.0.26' }, 'Orvane обновлён до версии 1.0.26'],
      [{ ok: false, from: '1.0.26', to: '1.0.27', error: 'file_locked' },
        'Файл программы занят (например, антивирус проверяет его). Текущая версия продолжает работать — попробуйте через минуту.']]) {
      upd = Object.assign({}, base, { phase: 'none', last });
      await page.clock.fastForward(30 * 60 * 1000);
      await waitText(page, '#toast', text);
      upd = Object.assign({}, base, { phase: 'none' }); // the program hands a result out once
    }
  });

  await t.test('while connected the install waits for the disconnect, told once', async () => {
    vpn = { state: 'on', since: 1 };
    upd = Object.assign({}, base, { phase: 'available', version: '1.0.28', notes: '' });
    const starts = w.callsOf(calls, 'updateStart').length;
    await page.clock.fastForward(30 * 60 * 1000);
    const told = 'Доступна новая версия Orvane v1.0.28. Она установится сама после отключения VPN или нажмите «Профиль» → «Обновить».';
    await waitText(page, '#toast', told);
    await page.evaluate(() => { document.getElementById('toast').textContent = ''; });
    await page.clock.fastForward(15000);
    await page.clock.fastForward(15000);
    assert.equal(await page.textContent('#toast'), '', 'told once per version');
    assert.equal(w.callsOf(calls, 'updateStart').length, starts, 'no install while connected');
    vpn = { state: 'off' };
    await page.clock.fastForward(15000);
    await waitText(page, '#toast', 'Устанавливаем обновление Orvane v1.0.28…');
    assert.ok(w.callsOf(calls, 'updateStart').length > starts);
    await page.click('#versionCard [data-upd]');
    assert.deepEqual(errors, []);
  });
});

test('a whole update from the page while connected: check, download, restart into the newer build, reconnect', async (t) => {
  // The program runs from a copy in its home: the update replaces that file.
  const { dev, app, browser } = await w.worldWithUser(t, { email: EMAIL, password: PASSWORD }, { copy: true });
  const { page, calls, errors } = await w.openPage(browser, app);

  await signIn(page, EMAIL, PASSWORD);
  // A real tunnel through the devstack's tunnel server.
  await page.click('#power');
  await waitText(page, '#vpnStatus', 'Подключено', 60000);
  await page.click('#bottomBar [data-tab=profile]');
  await waitText(page, '#updLine', 'v1.0.26 (Актуальная)');

  // The newer build of the program, zipped and signed by the update site.
  const pub = await w.devRequest(dev, 'POST', '/__devstack/update',
    { windows: { version: '1.0.27', notes: 'Новая сборка', packageExe: process.env.ORVANE_NEWER_BIN } });
  assert.equal(pub.status, 200, pub.text);
  const seen = new Set();
  const watch = setInterval(() => {
    page.textContent('#updLine').then((x) => { if (x) seen.add(x.trim()); }, () => {});
  }, 100);
  t.after(() => clearInterval(watch));
  await page.click('#versionCard');
  // Connected: offered, not installed, until the user asks.
  await waitText(page, '#updLine', 'v1.0.26 (Доступна v1.0.27)');
  assert.equal(w.callsOf(calls, 'updateStart').length, 0);
  await page.click('#versionCard [data-upd]');
  await w.until(() => w.callsOf(calls, 'updateStart').length === 1, 'updateStart');

  // The old program hands over to the installer and ends by itself; the new one starts in its place.
  const code = await new Promise((resolve) => {
    if (app.child.exitCode !== null) return resolve(app.child.exitCode);
    app.child.once('exit', (c) => resolve(c));
  });
  assert.equal(code, 0);
  clearInterval(watch);
  assert.ok(seen.has('v1.0.26 (Перезапуск с новой версией…)') || seen.has('v1.0.26 (Проверка обновления…)') ||
    [...seen].some((x) => x.startsWith('v1.0.26 (Загрузка v1.0.27…')), 'the card showed the install: ' + [...seen].join(' | '));
  const address = await w.until(() => app.lines.filter((l) => l.startsWith('http://'))[1], 'the new version\'s address', 90000);
  assert.equal(fs.readFileSync(app.bin).equals(fs.readFileSync(process.env.ORVANE_NEWER_BIN)), true);

  const next = await w.openPage(browser, { address: address.trim() });
  await waitText(next.page, '#toast', 'Orvane обновлён до версии 1.0.27');
  // The tunnel that was on before the update comes back by itself.
  await waitText(next.page, '#vpnStatus', 'Подключено', 60000);
  await waitVisible(next.page, '#tabs');
  await next.page.click('#bottomBar [data-tab=profile]');
  await waitText(next.page, '#updLine', 'v1.0.27 (Актуальная)');
  assert.deepEqual(errors, []);
  assert.deepEqual(next.errors, []);
});
