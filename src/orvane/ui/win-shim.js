/* Мост OV для Windows: синхронные вызовы к локальному серверу приложения. */
(function () {
  'use strict';

  function call(name, args) {
    try {
      var xhr = new XMLHttpRequest();
      xhr.open('POST', '/bridge/' + name, false);
      xhr.setRequestHeader('X-OV-Token', window.__OV_TOKEN);
      xhr.setRequestHeader('Content-Type', 'application/json');
      xhr.send(JSON.stringify(args || []));
      var answer = JSON.parse(xhr.responseText);
      return answer && typeof answer === 'object' && 'r' in answer ? answer.r : null;
    } catch (e) {
      return null;
    }
  }

  function api(id, method, path, body) {
    var done = function (r) {
      if (typeof window.__apiDone === 'function') window.__apiDone(id, r);
    };
    fetch('/bridge/api', {
      method: 'POST',
      headers: { 'X-OV-Token': window.__OV_TOKEN, 'Content-Type': 'application/json' },
      body: JSON.stringify([method, path, body == null ? '' : body])
    })
      .then(function (res) { return res.json(); })
      .then(function (answer) { done(answer.r); })
      .catch(function () { done({ status: 0, error: 'network' }); });
  }

  window.OV = {
    api: api,
    hasSession: function () { return !!call('hasSession'); },
    clearSession: function () { call('clearSession'); },
    get: function (k, d) { var v = call('get', [k, d]); return v === null ? d : v; },
    set: function (k, v) { call('set', [k, String(v)]); },
    getBool: function (k, d) { return !!call('getBool', [k, !!d]); },
    setBool: function (k, v) { call('setBool', [k, !!v]); },
    version: function () { return call('version') || ''; },
    platform: function () { return 'windows'; },
    deviceName: function () { return call('deviceName') || 'Windows'; },
    vpnState: function () { var s = call('vpnState'); return JSON.stringify(s === null ? { state: 'off' } : s); },
    vpnStart: function (l) { call('vpnStart', [l]); },
    vpnStop: function () { call('vpnStop'); },
    vpnReapply: function () { call('vpnReapply'); },
    copy: function (t) { call('copy', [t]); },
    open: function (u) { call('open', [u]); },
    openVpnSettings: function () { call('openVpnSettings'); },
    updateState: function () { var s = call('updateState'); return JSON.stringify(s === null ? { phase: 'idle' } : s); },
    updateCheck: function (force) { call('updateCheck', [!!force]); },
    updateStart: function () { call('updateStart'); },
    canInstall: function () { return true; },
    openInstallSettings: function () {},
    pageSettings: function () { var s = call('pageSettings'); return s && typeof s === 'object' ? s : null; }
  };

  document.addEventListener('keydown', function (e) {
    if (e.key === 'Escape' && typeof window.appBack === 'function') window.appBack();
  });
})();
