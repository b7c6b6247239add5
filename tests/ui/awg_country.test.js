// The AmneziaWG country through the page: picking Latvia and connecting starts the program's helper,
// a download through the local HTTP proxy crosses the helper's tunnel (the devstack's AmneziaWG
// server counts its bytes), and a helper that is killed under the running tunnel turns it
// "degraded" until the page's own repair reconnects with a fresh helper.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { execFile } = require('node:child_process');
const w = require('./lib/world');
const { waitText, plain, signIn } = require('./lib/page');

const EMAIL = 'latvia@example.test';
const PASSWORD = 'latvia-user-pw1';
const BYTES = 1 << 20;

// The helper the program started from its data folder, found through /proc: its id, or 0.
function helperPid(app) {
  const exe = path.join(app.home, 'config', 'Orvane', 'ovawg.exe');
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (fs.readlinkSync(path.join('/proc', name, 'exe')) === exe) return Number(name);
    } catch (e) { /* gone, or not ours to look at */ }
  }
  return 0;
}

// curl through the program's HTTP listener; resolves with the number of bytes it got.
function download(url, out) {
  return new Promise((resolve, reject) => {
    execFile('curl', ['-fsS', '--max-time', '30', '-x', 'http://127.0.0.1:10809', '-o', out, url], (err, stdout, stderr) => {
      if (err) reject(new Error('curl: ' + stderr));
      else resolve(fs.statSync(out).size);
    });
  });
}

test('Latvia goes through the AmneziaWG helper, and a killed helper is repaired by a reconnect', async (t) => {
  const { dev, app, browser } = await w.worldWithUser(t, { email: EMAIL, password: PASSWORD, deviceLimit: 2 });
  const origin = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Length': BYTES });
    res.end(Buffer.alloc(BYTES, 0x6c));
  });
  await new Promise((r) => origin.listen(0, '127.0.0.1', r));
  t.after(() => origin.close());
  const { page, calls, errors } = await w.openPage(browser, app);

  await signIn(page, EMAIL, PASSWORD);
  await waitText(page, '#countryCard .cc-title', 'Германия · Франкфурт');
  await page.click('#countryCard');
  await waitText(page, '#sheetTitle', 'Выбор страны');
  await page.click('#sheetBody [data-node=lv]');
  await waitText(page, '#sheetConnect', 'Подключиться: Латвия');
  await page.click('#sheetConnect');
  await w.until(() => w.callsOf(calls, 'vpnStart').length === 1, 'vpnStart');
  assert.match(w.callsOf(calls, 'vpnStart')[0].args[0], /@127\.0\.0\.66:443\?/);
  await waitText(page, '#vpnStatus', 'Подключено', 90000);
  assert.match(plain(await page.textContent('#vpnSub')), /Латвия/);
  const helper = helperPid(app);
  assert.ok(helper > 0, 'the helper runs from the data folder');

  // A name, so the routing takes it to the tunnel (loopback addresses go direct).
  const before = (await w.devRequest(dev, 'GET', '/__devstack/awg')).data;
  const got = await download('http://localhost:' + origin.address().port + '/blob', path.join(app.home, 'blob'));
  assert.equal(got, BYTES);
  const after = (await w.devRequest(dev, 'GET', '/__devstack/awg')).data;
  assert.ok(after.toDevices - before.toDevices >= BYTES, 'the AmneziaWG server carried the download: ' + JSON.stringify(after));

  // Nothing watches the helper: the tunnel's checks find it gone, the page shows the degraded
  // state and repairs it by reconnecting, which starts a fresh helper.
  process.kill(helper, 'SIGKILL');
  await waitText(page, '#toast', 'Связь через сервер пропала — переподключаемся…', 150000);
  await w.until(() => w.callsOf(calls, 'vpnStart').length === 2, 'the repair\'s vpnStart', 15000);
  await waitText(page, '#vpnStatus', 'Подключено', 90000);
  const fresh = helperPid(app);
  assert.ok(fresh > 0 && fresh !== helper, 'a fresh helper runs');
  assert.equal(await download('http://localhost:' + origin.address().port + '/blob', path.join(app.home, 'blob')), BYTES);
  assert.deepEqual(errors, []);
});
