// The page when the service is away or slow: the texts it shows, the offline banner and its 10 s
// retry, the stored access link after 10 s, cancelling a connect, and the way back to sign-in.
// Time inside the page is Playwright's clock; the tests never sleep for the page's timers.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const w = require('./lib/world');
const { waitText, waitVisible, waitHidden, stored, disconnectStarted, signIn } = require('./lib/page');

const EMAIL = 'slow.net@example.test';
const PASSWORD = 'slow-network-pw1';

async function signedIn(page) {
  await signIn(page, EMAIL, PASSWORD);
  await waitText(page, '#countryCard .cc-title', 'Германия · Франкфурт');
}

const worldWithUser = (t) => w.worldWithUser(t, { email: EMAIL, password: PASSWORD });

function fault(dev, f) { return w.devRequest(dev, 'POST', '/__devstack/faults', f); }
function clearFaults(dev) { return w.devRequest(dev, 'DELETE', '/__devstack/faults'); }
async function requestsTo(dev, target) {
  const r = await w.devRequest(dev, 'GET', '/__devstack/requests');
  return r.data.requests.filter((q) => q.target === target).length;
}

test('an unreachable service: sign-in says there is no connection', async (t) => {
  const app = await w.startOrvane(null); // the service address points at a closed port
  t.after(() => w.stop(app.child));
  const browser = await w.launchBrowser();
  t.after(() => browser.context.close());
  const { page } = await w.openPage(browser, app);
  await waitVisible(page, '#lBox');
  await page.fill('#lEmail', EMAIL);
  await page.fill('#lPass', PASSWORD);
  await page.click('#lGo');
  await waitText(page, '#lErr', 'Нет соединения с сервером Orvane');
  assert.equal(await page.isVisible('#tabs'), false);
});

test('with a session and a failing service the cached data stay, the banner retries every 10 s', async (t) => {
  const { dev, app, browser } = await worldWithUser(t);

  const first = await w.openPage(browser, app);
  await signedIn(first.page);
  await first.page.close();

  const cases = [
    { name: 'connection reset', fault: { path: '/api/', reset: true }, text: 'Нет интернета или слабая связь — обновим автоматически' },
    { name: 'service error', fault: { path: '/api/', status: 503 }, text: 'Сервер Orvane временно не отвечает — обновим автоматически' }
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      await fault(dev, c.fault);
      const { page } = await w.openPage(browser, app, { clock: true });
      await waitText(page, '#netBanner', c.text);
      await waitText(page, '#vpnSubs .row-sub', '0/1 устр. · ' + EMAIL);
      await waitText(page, '#countryCard .cc-title', 'Германия · Франкфурт');

      const before = await requestsTo(dev, '/api/user/account');
      await page.clock.fastForward(10000);
      await w.until(async () => (await requestsTo(dev, '/api/user/account')) === before + 1, 'the retry after 10 s');
      await waitText(page, '#netBanner', c.text);

      await clearFaults(dev);
      await page.clock.fastForward(10000);
      await waitHidden(page, '#netBanner');
      assert.equal(await page.isVisible('#tabs'), true, 'a network failure never leads to sign-in');
      await page.close();
    });
  }

  await t.test('a signed-out answer during a refresh empties the cache and shows sign-in', async () => {
    const opening = await requestsTo(dev, '/api/user/account');
    const { page } = await w.openPage(browser, app);
    await waitText(page, '#vpnSubs .row-sub', '0/1 устр. · ' + EMAIL);
    // The page draws from its cache at once and refreshes behind it; the fault is for the tab's
    // refresh, so it waits until the service has taken the opening one.
    await w.until(async () => (await requestsTo(dev, '/api/user/account')) === opening + 1, 'the opening refresh');
    await fault(dev, { path: '/api/user/account', status: 401, body: '{"error":"unauthorized"}' });
    await page.click('#bottomBar [data-tab=profile]');
    await waitVisible(page, '#lBox');
    assert.equal(await stored(page, 'cacheV1'), '');
    assert.equal(await page.evaluate(() => OV.hasSession()), false);
    await clearFaults(dev);
    await page.close();
  });
});

test('connect timers: the stored link after 10 s, and a cancel before anything starts', async (t) => {
  const { dev, app, browser } = await worldWithUser(t);
  const { page, calls } = await w.openPage(browser, app, { clock: true });
  await signedIn(page);

  await page.click('#power');
  await w.until(() => w.callsOf(calls, 'vpnStart').length === 1, 'the first vpnStart');
  const link = w.callsOf(calls, 'vpnStart')[0].args[0];
  await disconnectStarted(page);

  await t.test('a config answer slower than 10 s gives way to the stored link', async () => {
    // Only the access-link request hangs; account, devices and plans still answer at once.
    await fault(dev, { path: '/api/user/devices/', method: 'GET', delayMs: 20000, count: 1 });
    const configs = await requestsTo(dev, '/api/user/devices/' + (await stored(page, 'deviceId')) + '/config/country/de');
    await page.click('#power');
    await w.until(async () => (await requestsTo(dev, '/api/user/devices/' + (await stored(page, 'deviceId')) +
      '/config/country/de')) === configs + 1, 'the config request');
    assert.equal(w.callsOf(calls, 'vpnStart').length, 1, 'nothing starts while the answer may still come');
    await waitText(page, '#vpnSub', 'Получаем настройки сервера…');
    await page.clock.fastForward(10000);
    await w.until(() => w.callsOf(calls, 'vpnStart').length === 2, 'vpnStart with the stored link');
    assert.equal(w.callsOf(calls, 'vpnStart')[1].args[0], link);
    await disconnectStarted(page);
  });

  await t.test('the power button during the first step cancels the attempt', async () => {
    await fault(dev, { path: '/api/user/account', delayMs: 3000, count: 1 });
    await page.click('#power');
    await waitText(page, '#vpnSub', 'Связываемся с сервером Orvane…');
    await waitText(page, '#vpnStatus', 'Подключение…');
    await page.click('#power');
    await waitText(page, '#vpnStatus', 'Не подключено');
    await page.clock.fastForward(7000); // past the 6 s that a connect waits for fresh data
    assert.equal(await page.evaluate(() => connecting), false);
    assert.equal(w.callsOf(calls, 'vpnStart').length, 2, 'the cancelled attempt started nothing');
  });

  await t.test('slow service calls wait in a queue, so the synchronous bridge is never starved', async () => {
    await fault(dev, { path: '/api/', delayMs: 500 });
    // Only requests seen starting count: a background refresh already on the wire when the
    // listeners are added must not drive the count below zero when it ends.
    const inflight = new Set();
    let most = 0;
    const isApi = (r) => r.url().endsWith('/bridge/api');
    page.on('request', (r) => { if (isApi(r)) { inflight.add(r); most = Math.max(most, inflight.size); } });
    page.on('requestfinished', (r) => inflight.delete(r));
    page.on('requestfailed', (r) => inflight.delete(r));
    const answers = await page.evaluate(() => {
      const loads = Promise.all([loadAll(), loadAll(), loadAll(), loadAll()]); // twelve calls at once
      const version = OV.version();
      return loads.then((ok) => ({ ok, version }));
    });
    assert.deepEqual(answers, { ok: [true, true, true, true], version: '1.0.26' });
    assert.ok(most >= 1 && most <= 3, 'at most three service calls in flight, saw ' + most);
    await clearFaults(dev);
  });
});
