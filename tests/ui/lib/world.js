// The world of a browser test: the devstack service, the real Orvane binary in headless mode and a
// headless Chromium on its page, each in a temporary folder, all on loopback, all stopped at the end.
'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const https = require('node:https');
const readline = require('node:readline');

let chromium;
try {
  ({ chromium } = require('playwright-core'));
} catch (e) {
  throw new Error('playwright-core is missing: run "npm ci" in tests/ui (scripts/test does)');
}

const ORVANE_BIN = process.env.ORVANE_BIN;
const DEVSTACK_BIN = process.env.DEVSTACK_BIN;
const CHROMIUM = process.env.ORVANE_CHROMIUM || '/usr/bin/chromium';
const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

function tmpDir(tag) { return fs.mkdtempSync(path.join(os.tmpdir(), 'ovui-' + tag + '-')); }

// Starts a program and resolves with its first stdout line; rejects if it ends or stays silent.
// Later lines (from programs that inherit its standard output) are collected in `lines`.
function startWithLine(bin, args, env, what) {
  return new Promise((resolve, reject) => {
    const child = spawn(bin, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; if (stderr.length > 20000) stderr = stderr.slice(-20000); });
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error(what + ' printed nothing:\n' + stderr)); }, 30000);
    const rl = readline.createInterface({ input: child.stdout });
    const lines = [];
    rl.on('line', (line) => {
      lines.push(line);
      if (lines.length === 1) { clearTimeout(timer); resolve({ child, line, lines, stderr: () => stderr }); }
    });
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(what + ' exited ' + code + ':\n' + stderr)); });
  });
}

function stop(child) {
  return new Promise((resolve) => {
    if (!child || child.exitCode !== null || child.signalCode !== null) return resolve();
    const kill = setTimeout(() => child.kill('SIGKILL'), 5000);
    child.once('exit', () => { clearTimeout(kill); resolve(); });
    child.kill('SIGTERM');
  });
}

async function startDevstack() {
  if (!DEVSTACK_BIN) throw new Error('DEVSTACK_BIN is not set');
  const dir = tmpDir('devstack');
  const p = await startWithLine(DEVSTACK_BIN, ['--state', dir], process.env, 'devstack');
  p.child.removeAllListeners('exit');
  const info = JSON.parse(p.line);
  const url = new URL(info.service);
  return { child: p.child, dir, info, host: url.hostname, port: Number(url.port), ca: fs.readFileSync(info.caFile) };
}

// A call to the devstack over HTTPS, trusting its CA and mapping its test host names to 127.0.0.1.
// Used for its control endpoints and to act as the user's other devices or web account.
function devRequest(dev, method, p, body, cookie) {
  return new Promise((resolve, reject) => {
    const payload = body === undefined ? null : Buffer.from(JSON.stringify(body));
    const headers = { Accept: 'application/json' };
    if (payload) { headers['Content-Type'] = 'application/json'; headers['Content-Length'] = payload.length; }
    if (cookie) headers.Cookie = cookie;
    const req = https.request({
      host: dev.host, port: dev.port, method, path: p, headers, ca: dev.ca, servername: dev.host,
      lookup: (h, o, cb) => (o && o.all ? cb(null, [{ address: '127.0.0.1', family: 4 }]) : cb(null, '127.0.0.1', 4))
    }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { text += d; });
      res.on('end', () => {
        let data = null;
        try { data = JSON.parse(text); } catch (e) { /* not JSON */ }
        resolve({ status: res.statusCode, data, text, headers: res.headers });
      });
    });
    req.on('error', reject);
    if (payload) req.write(payload);
    req.end();
  });
}

// Signs in to the devstack as the user would on the web and returns the session cookie.
async function webSession(dev, email, password) {
  const r = await devRequest(dev, 'POST', '/api/user/login', { email, password });
  if (r.status !== 200) throw new Error('web sign-in failed: ' + r.status + ' ' + r.text);
  const set = [].concat(r.headers['set-cookie'] || []).find((c) => c.startsWith('orvane_user_session='));
  return set.split(';')[0];
}

// The devstack's check pages for the probe (through the tunnel) and the direct-path diagnosis, so a
// connect really verifies its tunnel and a failure is explained as it would be on a real network.
function checkPages(dev) {
  const hostOf = (u) => new URL(u).host;
  const c = dev.info.checks;
  const check = hostOf(c.generate204[0]), check2 = hostOf(c.generate204[1]);
  return {
    ORVANE_DEV_CHECK_HOSTS: [check, check2, hostOf(c.connectTest), hostOf(c.hotspot)].join(','),
    ORVANE_DEV_TRACE_HOST: hostOf(c.trace),
    ORVANE_DEV_IP_ECHO_HOST: hostOf(c.ipEcho),
    ORVANE_DEV_DIRECT_CHECK_URLS: [c.generate204[0], c.generate204[1], c.home].join(','),
    // The AmneziaWG country's server listens on a port of its own.
    ORVANE_DEV_AWG_PORT: String((dev.info.awg && dev.info.awg.port) || 443)
  };
}

// Starts the real Orvane binary against the devstack (or, without one, a closed port) and resolves with
// its page address. Headless unless opts.display names an X display for its window.
async function startOrvane(dev, opts) {
  opts = opts || {};
  if (!ORVANE_BIN) throw new Error('ORVANE_BIN is not set');
  const home = tmpDir('orvane');
  fs.mkdirSync(path.join(home, 'run'), { mode: 0o700 });
  const env = Object.assign({}, process.env, {
    ORVANE_HEADLESS: '1',
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_RUNTIME_DIR: path.join(home, 'run'),
    GSETTINGS_BACKEND: 'keyfile',
    ORVANE_DEV_SERVICE_ORIGIN: dev ? dev.info.service : 'https://api.orvane.test:9',
    ORVANE_DEV_EXTRA_CA_FILE: dev ? dev.info.caFile : '',
    ORVANE_DEV_RESOLVE: dev ? dev.info.resolve : 'api.orvane.test:9:127.0.0.1',
    ORVANE_DEV_UPDATE_KEY_FILE: dev ? dev.info.updateKeyFile : ''
  }, dev ? checkPages(dev) : {}, opts.env || {});
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  if (opts.display) { delete env.ORVANE_HEADLESS; env.DISPLAY = opts.display; }
  // opts.copy runs a copy of the binary from the home folder: a program that may replace its own
  // file (the self-update) must never replace the build's.
  let bin = ORVANE_BIN;
  if (opts.copy) {
    fs.mkdirSync(path.join(home, 'app'));
    bin = path.join(home, 'app', 'orvane');
    fs.copyFileSync(ORVANE_BIN, bin);
    fs.chmodSync(bin, 0o755);
  }
  const p = await startWithLine(bin, [], env, 'orvane');
  p.child.removeAllListeners('exit');
  return { child: p.child, home, bin, address: p.line.trim(), lines: p.lines, stderr: p.stderr };
}

// Ends every process that runs a program file under folder (what an update started on its own).
function stopAllIn(folder) {
  for (const pid of fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    let exe = '';
    try { exe = fs.readlinkSync(path.join('/proc', pid, 'exe')); } catch (e) { continue; }
    if (exe.startsWith(folder + path.sep)) {
      try { process.kill(Number(pid), 'SIGKILL'); } catch (e) { /* already gone */ }
    }
  }
}

async function launchBrowser() {
  const dir = tmpDir('chromium');
  const context = await chromium.launchPersistentContext(dir, {
    executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS, viewport: { width: 440, height: 860 }
  });
  return { context, dir };
}

// Opens the page and records what it sends to the bridge, so a test can see which commands the
// page called with which arguments (the requests still go to the real program).
async function openPage(browser, orvane, opts) {
  const page = await browser.context.newPage();
  const calls = [];
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('request', (req) => {
    const m = /\/bridge\/([A-Za-z]+)$/.exec(req.url());
    if (!m) return;
    let args = null;
    try { args = JSON.parse(req.postData() || '[]'); } catch (e) { args = null; }
    calls.push({ command: m[1], args });
  });
  if (opts && opts.clock) await page.clock.install();
  await page.goto(orvane.address);
  return { page, calls, errors };
}

// The devstack with one user (the fields of POST /__devstack/users), Orvane pointed at it (startOrvane's
// opts) and a browser, all ended with the test; `made` is the devstack's answer for the user.
async function worldWithUser(t, user, opts) {
  const dev = await startDevstack();
  t.after(() => stop(dev.child));
  const made = await devRequest(dev, 'POST', '/__devstack/users', user);
  const app = await startOrvane(dev, opts);
  // A copy of the binary may have started others from its home (an update): they end too.
  t.after(() => { if (opts && opts.copy) stopAllIn(app.home); return stop(app.child); });
  const browser = await launchBrowser();
  t.after(() => browser.context.close());
  return { dev, made, app, browser };
}

function callsOf(calls, command) { return calls.filter((c) => c.command === command); }

// Polls cond (an async function) until it is truthy; in real time, for outside events only.
async function until(cond, what, ms) {
  const end = Date.now() + (ms || 15000);
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

module.exports = {
  startDevstack, startOrvane, worldWithUser, launchBrowser, openPage, devRequest, webSession, stop, stopAllIn, callsOf, until, tmpDir,
  CHROMIUM, CHROMIUM_ARGS
};
