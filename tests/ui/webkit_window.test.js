// The real window: Orvane opens its WebKitGTK window on a virtual X display, and a user types into the
// sign-in form with the keyboard and mouse. The service seeing the sign-in and then the account request
// proves that the window shows the page, that the form is where the user sees it, and that it works.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFile } = require('node:child_process');
const fs = require('node:fs');
const w = require('./lib/world');

const EMAIL = 'window.user@example.test';
const PASSWORD = 'window-user-pw1';

function which(name) {
  return (process.env.PATH || '').split(':').some((d) => { try { fs.accessSync(d + '/' + name, fs.constants.X_OK); return true; } catch (e) { return false; } });
}

// Starts Xvfb on a free display number that it picks itself and resolves with ":N".
function startXvfb() {
  return new Promise((resolve, reject) => {
    const x = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1024x900x24', '-nolisten', 'tcp'],
      { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
    let out = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not start')), 15000);
    x.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) { clearTimeout(timer); resolve({ child: x, display: ':' + out.trim() }); }
    });
    x.once('exit', (c) => { clearTimeout(timer); reject(new Error('Xvfb exited ' + c)); });
  });
}

function xdotool(display, args) {
  return new Promise((resolve) => {
    execFile('xdotool', args, { env: Object.assign({}, process.env, { DISPLAY: display }), timeout: 10000 },
      (err, stdout) => resolve(err ? null : stdout.trim()));
  });
}

test('the WebKitGTK window shows the sign-in form and signs in', {
  skip: !which('Xvfb') || !which('xdotool') ? 'Xvfb or xdotool missing (scripts/setup installs them)' : false
}, async (t) => {
  const dev = await w.startDevstack();
  t.after(() => w.stop(dev.child));
  await w.devRequest(dev, 'POST', '/__devstack/users', { email: EMAIL, password: PASSWORD });
  const x = await startXvfb();
  t.after(() => w.stop(x.child));
  const app = await w.startOrvane(dev, { display: x.display });
  t.after(() => w.stop(app.child));

  const win = await w.until(async () => {
    const ids = await xdotool(x.display, ['search', '--onlyvisible', '--name', '^Orvane$']);
    return ids ? ids.split('\n')[0] : null;
  }, 'the Orvane window', 30000);
  const geometry = await xdotool(x.display, ['getwindowgeometry', win]);
  assert.match(geometry, /Geometry: 440x860/);

  // The page may still be loading when the window appears, and keys typed into the virtual display
  // are now and then lost or garbled (the service then hears a sign-in that fails): type again until
  // it hears the sign-in and the account request that follows a successful one.
  // Field centres in the 440 x 860 layout: the email field at y 284, the password field at y 345.
  const heard = async (method, target) => {
    const r = await w.devRequest(dev, 'GET', '/__devstack/requests');
    return r.data.requests.some((q) => q.method === method && q.target === target);
  };
  const signIn = w.until(async () => {
    await xdotool(x.display, ['windowfocus', '--sync', win]);
    await xdotool(x.display, ['mousemove', '--window', win, '220', '284', 'click', '1']);
    await xdotool(x.display, ['key', '--clearmodifiers', 'ctrl+a']);
    await xdotool(x.display, ['type', '--delay', '5', EMAIL]);
    await xdotool(x.display, ['mousemove', '--window', win, '220', '345', 'click', '1']);
    await xdotool(x.display, ['key', '--clearmodifiers', 'ctrl+a']);
    await xdotool(x.display, ['type', '--delay', '5', PASSWORD]);
    await xdotool(x.display, ['key', 'Return']);
    try {
      await w.until(() => heard('GET', '/api/user/account'), 'the account request', 3000);
      return true;
    } catch (e) {
      return false;
    }
  }, 'a sign-in through the window', 200000);
  // When it fails, say what reached the service: nothing, a refused sign-in, or a sign-in without
  // the account request.
  await signIn.catch(async (e) => {
    const r = await w.devRequest(dev, 'GET', '/__devstack/requests');
    const seen = r.data.requests.map((q) => q.method + ' ' + q.target).join(', ');
    throw new Error(e.message + '; the service heard: ' + (seen || 'nothing'));
  });
  assert.ok(await heard('POST', '/api/user/login'));
});
