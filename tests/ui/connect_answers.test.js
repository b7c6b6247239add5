// Which refusals of the access-link request make the page forget this computer's device: only those
// about the device itself. A country that is gone leaves the device (and its slot) as it is.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const w = require('./lib/world');
const { waitText, stored, disconnectStarted, signIn } = require('./lib/page');

const EMAIL = 'answers@example.test';
const PASSWORD = 'answers-user-pw1';

test('the access-link refusals and the stored device', async (t) => {
  const { dev, app, browser } = await w.worldWithUser(t, { email: EMAIL, password: PASSWORD, deviceLimit: 5 });
  const { page, calls, errors } = await w.openPage(browser, app);

  await signIn(page, EMAIL, PASSWORD);
  await waitText(page, '#countryCard .cc-title', 'Германия · Франкфурт');

  // One press of the power button from "off". An attempt that got a link starts the tunnel, which is
  // switched off again so that the next press connects anew; one that the service refused ends
  // once the page no longer shows its own progress.
  const connectOnce = async (startsTunnel) => {
    const before = w.callsOf(calls, 'api').length, started = w.callsOf(calls, 'vpnStart').length;
    await page.click('#power');
    if (startsTunnel) {
      await w.until(() => w.callsOf(calls, 'vpnStart').length > started, 'vpnStart');
      await disconnectStarted(page);
    } else {
      await w.until(async () => w.callsOf(calls, 'api').length > before &&
        (await page.textContent('#vpnStatus')) === 'Не подключено', 'the attempt to end');
    }
    assert.equal(w.callsOf(calls, 'vpnStart').length, started + (startsTunnel ? 1 : 0));
  };
  await connectOnce(true);
  let device = await stored(page, 'deviceId');
  assert.match(device, /^dev-/);

  const cases = [
    { status: 404, body: '{"error":"node_not_found"}', text: 'Эта страна сейчас недоступна — выберите другую', forgets: false },
    { status: 404, body: '{"error":"device_not_found"}', text: 'Ошибка 404', forgets: true },
    { status: 403, body: '{"error":"device_revoked"}', text: 'Устройство отключено в кабинете', forgets: true },
    { status: 404, body: '{}', text: 'Ошибка 404', forgets: true }
  ];
  for (const c of cases) {
    await t.test(c.body + ' ' + (c.forgets ? 'forgets' : 'keeps') + ' the device', async () => {
      await page.evaluate(() => OV.set('node', 'nl'));
      await w.devRequest(dev, 'POST', '/__devstack/faults',
        { path: '/api/user/devices/' + device + '/config', status: c.status, body: c.body, count: 1 });
      await connectOnce(false);
      await waitText(page, '#toast', c.text);
      assert.equal(await stored(page, 'deviceId'), c.forgets ? '' : device);
      if (!c.forgets) assert.equal(await stored(page, 'node'), '', 'the missing country is forgotten');
      if (c.forgets) {
        await connectOnce(true); // registers this computer again
        const again = await stored(page, 'deviceId');
        assert.match(again, /^dev-/);
        assert.notEqual(again, device);
        device = again;
      }
    });
  }

  await t.test('no second device was registered for a missing country', async () => {
    const cookie = await w.webSession(dev, EMAIL, PASSWORD);
    const list = (await w.devRequest(dev, 'GET', '/api/user/devices', undefined, cookie)).data.devices;
    assert.equal(list.length, 4, 'one device at the start and one after each of the three device refusals');
    assert.deepEqual(errors, []);
  });
});
