/* Orvane page behaviour: sign-in, account data, countries, devices, the connect button and settings.
   Plain script on purpose: it runs as-is in both window engines, with no build step. */
'use strict';

/* ---------- texts of the service's and the connection's error codes ---------- */

// Null-prototype tables, so a code such as "constructor" coming from the service never finds a function.
function table(o) { var t = Object.create(null); for (var k in o) t[k] = o[k]; return t; }

var ERR = table({
  invalid_email: 'Проверьте email',
  weak_password: 'Пароль — минимум 10 символов',
  password_mismatch: 'Пароли не совпадают',
  email_exists: 'Этот email уже зарегистрирован — войдите',
  invalid_code: 'Код неверный или уже истёк',
  email_unavailable: 'Отправка писем временно недоступна. Попробуйте позже',
  password_reset_failed: 'Не удалось изменить пароль. Попробуйте ещё раз',
  invalid_credentials: 'Неверный email или пароль',
  too_many_attempts: 'Слишком много попыток. Попробуйте позже',
  subscription_inactive: 'Подписка не активна',
  service_not_ready: 'Сервер временно недоступен',
  device_limit_reached: 'Достигнут лимит устройств',
  too_many_requests: 'Слишком часто. Попробуйте через минуту',
  device_revoked: 'Устройство отключено в кабинете',
  network: 'Нет соединения с сервером Orvane',
  unauthorized: 'Войдите снова',
  node_not_found: 'Эта страна сейчас недоступна — выберите другую',
  access_blocked: 'Доступ к VPN отключён администратором. Напишите в поддержку',
  device_over_limit: 'Превышен лимит устройств — отключите лишнее устройство в кабинете'
});

var VPN_ERR = table({
  server_unreachable: 'Сервер Orvane недоступен из вашей сети. Проверьте интернет и попробуйте снова.',
  rejected: 'Сервер не принял ключ устройства. Подождите 30 секунд и подключитесь снова. Если не поможет — напишите в поддержку.',
  timeout: 'Сервер не отвечает. Проверьте интернет и попробуйте снова.',
  network: 'Сбой сети при подключении. Попробуйте снова.',
  local_proxy: 'Не удалось запустить VPN на устройстве. Перезапустите приложение.',
  core_start_failed: 'Не удалось запустить VPN на устройстве. Перезапустите приложение.',
  port_busy: 'Порт VPN занят другой программой (10808/10809). Закройте другие VPN-клиенты и попробуйте снова.',
  bad_link: 'Настройки подключения повреждены. Нажмите кнопку подключения ещё раз.',
  access_blocked: 'Доступ к VPN отключён администратором. Напишите в поддержку.',
  subscription_inactive: 'Доступ к VPN не активен или срок закончился.',
  device_revoked: 'Это устройство отключено в личном кабинете.',
  device_over_limit: 'Превышен лимит устройств — отключите лишнее устройство в кабинете.',
  no_traffic: 'Через этот сервер сейчас не идёт трафик. Выберите другой сервер.',
  no_internet: 'Нет интернета. Проверьте подключение к сети без VPN.',
  whitelist: 'Оператор включил «белые списки»: работают только разрешённые сайты. Подключитесь к другой сети или подождите.'
});

var NET_TEXT = 'Нет интернета или слабая связь';
var SERVER_DOWN_TEXT = 'Сервер Orvane временно не отвечает';

/* ---------- in-page data ---------- */

var S = { account: null, dev: null, plans: null };
var connecting = false, connGen = 0, connPhase = '', pendingSwitch = false;
var lastState = '', lastErrShown = '', stopReason = '', stopReasonTimer = null;
var offline = false, offlineTimer = null, lastNetResult = null;
var currentTab = 'vpn', tabsShown = false, redrawTimer = null;
var degradedBusy = false, degradedLastStart = -Infinity, lastRepair = -Infinity;

function ent() {
  var e = S.dev && S.dev.entitlement;
  return e && typeof e === 'object' ? e : { active: false, status: 'none', deviceLimit: 0, expiresAt: 0 };
}

/* ---------- small helpers ---------- */

function $(id) { return document.getElementById(id); }
function show(el, on) { if (typeof el === 'string') el = $(el); if (el) el.classList.toggle('hidden', !on); }
function str(v) { return typeof v === 'string' ? v : (typeof v === 'number' && isFinite(v) ? String(v) : ''); }
function has(o, k) { return o != null && typeof o === 'object' && Object.prototype.hasOwnProperty.call(o, k); }
function sleep(ms) { return new Promise(function (res) { setTimeout(res, ms); }); }
// Resolves with the promise's value, or with `late` when it has not settled within ms.
function within(p, ms, late) {
  return new Promise(function (res) {
    var done = false;
    var t = setTimeout(function () { if (!done) { done = true; res(late); } }, ms);
    p.then(function (v) { if (!done) { done = true; clearTimeout(t); res(v); } });
  });
}

// Builds an element. Strings among the children become text nodes, never markup:
// everything the service or the program says reaches the page only as text.
function h(tag, attrs, children) {
  var el = document.createElement(tag);
  if (attrs) {
    for (var k in attrs) {
      var v = attrs[k];
      if (v == null || v === false) continue;
      if (k === 'class') el.className = v;
      else if (k === 'text') el.textContent = v;
      else if (k.slice(0, 2) === 'on') el.addEventListener(k.slice(2), v);
      else el.setAttribute(k, v === true ? '' : v);
    }
  }
  if (children != null) {
    if (!Array.isArray(children)) children = [children];
    children.forEach(function (c) {
      if (c == null || c === false) return;
      el.appendChild(typeof c === 'string' || typeof c === 'number' ? document.createTextNode(String(c)) : c);
    });
  }
  return el;
}
function clear(el) { while (el.firstChild) el.removeChild(el.firstChild); return el; }

// Only https addresses may leave the page, and only through the program's browser launcher.
function isHttps(u) { return typeof u === 'string' && /^https:\/\/[^\s]+$/.test(u); }
function openHttps(u) { if (isHttps(u)) OV.open(u); }

// Appends text to el, turning https addresses into links that open through OV.open.
function appendLinkified(el, text) {
  var re = /https:\/\/[^\s<>"«»]+/g, last = 0, m;
  text = str(text);
  while ((m = re.exec(text))) {
    var url = m[0].replace(/[.,;:!?)]+$/, '');
    if (m.index > last) el.appendChild(document.createTextNode(text.slice(last, m.index)));
    el.appendChild(h('a', { href: '#', class: 'textlink', 'data-open': url, text: url }));
    last = m.index + url.length;
    re.lastIndex = last;
  }
  if (last < text.length) el.appendChild(document.createTextNode(text.slice(last)));
  return el;
}

function getJSON(key, def) {
  try { var v = JSON.parse(OV.get(key, '')); return v == null ? def : v; } catch (e) { return def; }
}
function idList(key) {
  var v = getJSON(key, []);
  return Array.isArray(v) ? v.filter(function (x) { return typeof x === 'string'; }) : [];
}
function getLinks() {
  var v = getJSON('linksV1', {});
  return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
}
function flag(name, def) { return OV.getBool(name, def); }

/* ---------- service API access ---------- */

// A window holds only about six connections to the program's server, and the synchronous bridge calls
// need one too: with six slow api calls in flight the next synchronous call would freeze the page.
// So at most API_MAX calls are on the wire and the rest wait here in order.
var API_MAX = 3;
var apiSeq = 0, apiInflight = 0, apiQueue = [], apiWaiting = Object.create(null);

function api(method, path, body) {
  return new Promise(function (resolve) {
    apiQueue.push({ id: 'r' + (++apiSeq), method: method, path: path,
      body: body === undefined ? '' : JSON.stringify(body), resolve: resolve });
    pumpApi();
  });
}
function pumpApi() {
  while (apiInflight < API_MAX && apiQueue.length) {
    var job = apiQueue.shift();
    apiInflight++;
    apiWaiting[job.id] = job.resolve;
    try { OV.api(job.id, job.method, job.path, job.body); }
    catch (e) { window.__apiDone(job.id, { status: 0, error: 'network' }); }
  }
}
window.__apiDone = function (id, r) {
  var resolve = apiWaiting[id];
  if (!resolve) return;
  delete apiWaiting[id];
  apiInflight--;
  resolve(r && typeof r === 'object' ? r : { status: 0, error: 'network' });
  pumpApi();
};

// Identifiers go into API paths URL-encoded, so an id can never add path segments or a query.
function enc(s) { return encodeURIComponent(str(s)); }

function status(r) { return r && typeof r.status === 'number' ? r.status : 0; }
function data(r) { return r && r.data && typeof r.data === 'object' ? r.data : null; }
function isNetErr(r) { return !r || status(r) === 0 || status(r) >= 500; }
function isLoggedOut(r) {
  var d = data(r);
  return status(r) === 401 && !!d && (d.error === 'unauthorized' || d.authenticated === false);
}
function netText(r) { return status(r) >= 500 ? SERVER_DOWN_TEXT : NET_TEXT; }
function errText(r) {
  var d = data(r);
  if (d && typeof d.error === 'string' && ERR[d.error]) return ERR[d.error];
  if (r && typeof r.error === 'string' && ERR[r.error]) return ERR[r.error];
  return 'Ошибка ' + (status(r) || 'сети');
}
function failText(r) { return isNetErr(r) ? netText(r) : errText(r); }
function vpnErrText(code) {
  code = str(code);
  if (VPN_ERR[code]) return VPN_ERR[code];
  if (code) return 'Не удалось подключиться (' + code.slice(0, 60) + ')';
  return 'Не удалось подключиться';
}

/* ---------- toast and offline banner ---------- */

var toastTimer = null;
function toast(text, ms) {
  var el = $('toast');
  el.textContent = str(text);
  show(el, true);
  clearTimeout(toastTimer);
  toastTimer = setTimeout(function () { show(el, false); }, ms || 2600);
}

function setOffline(on, r) {
  clearTimeout(offlineTimer);
  offlineTimer = null;
  offline = !!on;
  var b = $('netBanner');
  if (!on) { show(b, false); return; }
  b.textContent = netText(r) + ' — обновим автоматически';
  show(b, true);
  offlineTimer = setTimeout(function () {
    offlineTimer = null;
    if (tabsShown) refresh();
  }, 10000);
}

/* ---------- account data ---------- */

function saveCache() {
  OV.set('cacheV1', JSON.stringify({ a: S.account, d: S.dev, p: S.plans, t: Date.now() }));
}
function readCache() {
  var c = getJSON('cacheV1', null);
  return c && typeof c === 'object' ? c : null;
}
function takeCache() {
  var c = readCache();
  if (!c || !c.a || typeof c.a !== 'object') return false;
  S.account = c.a;
  S.dev = c.d && typeof c.d === 'object' ? c.d : null;
  S.plans = c.p && typeof c.p === 'object' ? c.p : null;
  return true;
}

// Answers whether account data is available afterwards.
function loadAll() {
  return Promise.all([api('GET', '/api/user/account'), api('GET', '/api/user/devices'), api('GET', '/api/user/plans')])
    .then(function (rs) {
      var a = rs[0], d = rs[1], p = rs[2];
      if (isLoggedOut(a) || isLoggedOut(d)) { loggedOut(); return false; }
      var ad = data(a);
      if (status(a) !== 200 || !ad || !ad.account || typeof ad.account !== 'object') {
        lastNetResult = a;
        if (!S.account) takeCache();
        if (!S.account && !$('login').classList.contains('hidden')) {
          loginError(isNetErr(a) ? netText(a) : errText(a));
        } else {
          setOffline(true, a);
        }
        return !!S.account;
      }
      S.account = ad.account;
      if (status(d) === 200 && data(d)) S.dev = data(d);
      if (status(p) === 200 && data(p)) S.plans = data(p);
      if (!S.dev) {
        var c = readCache();
        if (c && c.d && typeof c.d === 'object') S.dev = c.d;
      }
      saveCache();
      if (status(d) === 200) setOffline(false); else { lastNetResult = d; setOffline(true, d); }
      return true;
    });
}

// Refresh used by the tabs and the offline banner: load, then redraw what depends on the data.
function refresh() {
  return loadAll().then(function (ok) { if (ok && tabsShown) drawAll(); return ok; });
}

function loggedOut() {
  connGen++;
  connecting = false; connPhase = ''; pendingSwitch = false;
  OV.clearSession();
  OV.set('cacheV1', '');
  OV.set('linksV1', '');
  S = { account: null, dev: null, plans: null };
  setOffline(false);
  closeSheet();
  showLogin();
}

/* ---------- screens ---------- */

function showLogin() {
  tabsShown = false;
  clearInterval(redrawTimer);
  redrawTimer = null;
  show('tabs', false);
  show('support', false);
  show('login', true);
  showBox('l');
  markTab('vpn'); // whoever signs in next starts on the VPN tab
}

function showTabs() {
  show('login', false);
  show('tabs', true);
  if (!tabsShown) {
    tabsShown = true;
    lastState = '';
    clearInterval(redrawTimer);
    redrawTimer = setInterval(renderVpn, 1000);
  }
  drawAll();
}

function drawAll() {
  renderCountryCard();
  renderSubs();
  renderSettings();
  renderVpn();
}

function markTab(name) {
  currentTab = name;
  document.querySelectorAll('#bottomBar button').forEach(function (b) {
    var on = b.getAttribute('data-tab') === name;
    b.classList.toggle('active', on);
    if (on) b.setAttribute('aria-current', 'page'); else b.removeAttribute('aria-current');
  });
  ['vpn', 'profile', 'news', 'settings'].forEach(function (t) { show('t-' + t, t === name); });
}
function switchTab(name) {
  markTab(name);
  window.scrollTo(0, 0);
  if (name === 'profile' || name === 'vpn') refresh();
}

/* ---------- sign-in, registration, password reset ---------- */

var resetCode = '';

function showBox(which) {
  show('lBox', which === 'l');
  show('rBox', which === 'r');
  show('fBox', which === 'f');
  ['lErr', 'rErr', 'fErr'].forEach(function (id) { setMsg(id, ''); });
}
function setMsg(id, text, ok) {
  var el = $(id);
  el.textContent = str(text);
  el.classList.toggle('ok', !!ok);
}
function loginError(text) { setMsg('lErr', text); }
function fStep(n) {
  for (var i = 1; i <= 3; i++) show('fStep' + i, i === n);
  setMsg('fErr', '');
}

function doLogin(ev) {
  if (ev) ev.preventDefault();
  var email = $('lEmail').value.trim(), pass = $('lPass').value;
  if (!email || !pass) { loginError('Введите email и пароль'); return; }
  loginError('');
  var btn = $('lGo');
  btn.disabled = true;
  api('POST', '/api/user/login', { email: email, password: pass }).then(function (r) {
    btn.disabled = false;
    if (status(r) !== 200) { loginError(errText(r)); return; }
    $('lPass').value = '';
    return loadAll().then(function (ok) {
      if (!OV.hasSession()) return;
      showTabs();
      if (!ok) setOffline(true, lastNetResult);
    });
  });
}

function doRegister(ev) {
  if (ev) ev.preventDefault();
  var email = $('rEmail').value.trim(), pass = $('rPass').value, pass2 = $('rPass2').value;
  if (!email || !pass) { setMsg('rErr', 'Введите email и пароль'); return; }
  if (pass.length < 10) { setMsg('rErr', ERR.weak_password); return; }
  if (pass !== pass2) { setMsg('rErr', ERR.password_mismatch); return; }
  setMsg('rErr', '');
  var btn = $('rGo');
  btn.disabled = true;
  api('POST', '/api/user/register', {
    email: email, password: pass, passwordRepeat: pass2, selectedPlan: 'm1', selectedDevices: 1
  }).then(function (r) {
    btn.disabled = false;
    if (status(r) !== 201 && status(r) !== 200) { setMsg('rErr', errText(r)); return; }
    $('rPass').value = '';
    $('rPass2').value = '';
    if (!OV.hasSession()) {
      showBox('l');
      $('lEmail').value = email;
      $('lPass').value = '';
      setMsg('lErr', 'Аккаунт создан — войдите', true);
      return;
    }
    return loadAll().then(function (ok) {
      if (!OV.hasSession()) return;
      showTabs();
      if (ok) toast('Аккаунт создан', 2500); else setOffline(true, lastNetResult);
    });
  });
}

function resetRequest() {
  return api('POST', '/api/user/password-reset/request', { email: $('fEmail').value.trim() });
}
function doResetSend() {
  var email = $('fEmail').value.trim();
  if (!email) { setMsg('fErr', 'Введите email'); return; }
  setMsg('fErr', '');
  var btn = $('fSend');
  btn.disabled = true;
  resetRequest().then(function (r) {
    btn.disabled = false;
    if (status(r) !== 200) { setMsg('fErr', errText(r)); return; }
    $('fCode').value = '';
    resetCode = '';
    fStep(2);
    $('fSentNote').textContent = 'Если аккаунт с ' + email + ' есть, мы отправили на эту почту код. Проверьте и папку «Спам».';
  });
}
function doResetResend() {
  var btn = $('fResend');
  btn.disabled = true;
  resetRequest().then(function (r) {
    btn.disabled = false;
    if (status(r) !== 200) { setMsg('fErr', errText(r)); return; }
    toast('Новый код отправлен');
  });
}
// The code field takes at most 6 digits; spaces or dashes that people type between pairs do not count,
// so a plain character limit would cut "12 34 56" short.
function limitCodeDigits() {
  var el = $('fCode'), v = el.value, digits = 0;
  for (var i = 0; i < v.length; i++) {
    if (v.charAt(i) >= '0' && v.charAt(i) <= '9' && ++digits === 6) {
      if (i + 1 < v.length) el.value = v.slice(0, i + 1);
      return;
    }
  }
}
function doResetVerify() {
  var code = $('fCode').value.replace(/\D/g, '');
  if (code.length !== 6) { setMsg('fErr', 'Введите 6 цифр из письма'); return; }
  setMsg('fErr', '');
  var btn = $('fVerify');
  btn.disabled = true;
  api('POST', '/api/user/password-reset/verify', { email: $('fEmail').value.trim(), code: code }).then(function (r) {
    btn.disabled = false;
    var d = data(r);
    if (status(r) !== 200 || !d || d.verified !== true) { setMsg('fErr', errText(r)); return; }
    resetCode = code;
    fStep(3);
  });
}
function doResetSave() {
  var pass = $('fPass').value, pass2 = $('fPass2').value, email = $('fEmail').value.trim();
  if (pass.length < 10) { setMsg('fErr', ERR.weak_password); return; }
  if (pass !== pass2) { setMsg('fErr', ERR.password_mismatch); return; }
  setMsg('fErr', '');
  var btn = $('fSave');
  btn.disabled = true;
  api('POST', '/api/user/password-reset/confirm', {
    email: email, code: resetCode, password: pass, passwordRepeat: pass2
  }).then(function (r) {
    btn.disabled = false;
    var d = data(r);
    if (status(r) !== 200 || !d || d.passwordChanged !== true) { setMsg('fErr', errText(r)); return; }
    $('fPass').value = '';
    $('fPass2').value = '';
    $('fCode').value = '';
    resetCode = '';
    showBox('l');
    $('lEmail').value = email;
    $('lPass').value = '';
    setMsg('lErr', 'Пароль изменён — войдите с новым паролем', true);
  });
}

function doLogout() {
  var st = readState().state;
  if (st !== 'off') OV.vpnStop();
  var btn = $('logout');
  btn.disabled = true;
  api('POST', '/api/user/logout', {}).then(function () {
    btn.disabled = false;
    loggedOut();
  });
}

/* ---------- countries ---------- */

function nodesList() {
  var d = S.dev || {}, groups = [];
  if (Array.isArray(d.countries)) {
    d.countries.forEach(function (c) {
      if (!c || typeof c !== 'object') return;
      var cities = Array.isArray(c.cities) ? c.cities.map(str).filter(Boolean) : (str(c.cities) ? [str(c.cities)] : []);
      groups.push({ code: str(c.code), country: str(c.country), cities: cities, nodes: Number(c.nodes) || 0 });
    });
  } else if (Array.isArray(d.nodes)) {
    var byKey = Object.create(null);
    d.nodes.forEach(function (n) {
      if (!n || typeof n !== 'object') return;
      var key = str(n.flag) || str(n.id);
      if (!key) return;
      var g = byKey[key];
      if (!g) {
        g = byKey[key] = { code: key, country: str(n.country) || str(n.name) || key, cities: [], nodes: 0 };
        groups.push(g);
      }
      g.nodes++;
      var city = str(n.city);
      if (city && g.cities.indexOf(city) < 0) g.cities.push(city);
    });
  }
  return groups.filter(function (g) { return g.code; }).map(function (g) {
    return {
      id: g.code,
      flag: /^[a-z]{2}$/.test(g.code) ? g.code : '',
      country: g.country,
      city: g.cities.join(', '),
      name: g.nodes > 1 ? g.nodes + ' серв.' : ''
    };
  });
}
function curNode() {
  var list = nodesList(), id = OV.get('node', '');
  for (var i = 0; i < list.length; i++) if (list[i].id === id) return list[i];
  return list[0] || null;
}
function nodeTitle(n) { return n ? (n.country || n.name || n.id) : 'Нет доступных стран'; }
function findNode(id) {
  var list = nodesList();
  for (var i = 0; i < list.length; i++) if (list[i].id === id) return list[i];
  return null;
}

var STRIPES = {
  ru: ['#ffffff', '#1c57c4', '#d52b1e'], de: ['#111111', '#dd0000', '#ffce00'],
  nl: ['#ae1c28', '#ffffff', '#21468b'], fi: ['#ffffff', '#003580', '#ffffff'],
  kz: ['#00afca', '#fec50c', '#00afca'], tr: ['#e30a17', '#ffffff', '#e30a17'],
  ee: ['#0072ce', '#111111', '#ffffff'], lv: ['#9e3039', '#ffffff', '#9e3039'],
  pl: ['#ffffff', '#ffffff', '#dc143c'], se: ['#006aa7', '#fecc00', '#006aa7'],
  at: ['#ed2939', '#ffffff', '#ed2939']
};
function flagEl(code) {
  var colours = STRIPES[code];
  if (colours) {
    return h('span', { class: 'flag stripes', 'aria-hidden': 'true' }, colours.map(function (c) {
      var s = h('span');
      s.style.background = c;
      return s;
    }));
  }
  return h('span', { class: 'flag boxed', 'aria-hidden': 'true', text: code ? code.toUpperCase() : '··' });
}

function isFav(id) { return idList('favs').indexOf(id) >= 0; }
function toggleFav(id) {
  var favs = idList('favs'), i = favs.indexOf(id);
  if (i >= 0) favs.splice(i, 1); else favs.push(id);
  OV.set('favs', JSON.stringify(favs));
}
function starEl(n, redraw) {
  var on = isFav(n.id);
  return h('button', {
    type: 'button', class: 'star' + (on ? ' on' : ''), 'data-star': n.id, 'aria-label': 'Избранное: ' + nodeTitle(n),
    'aria-pressed': on ? 'true' : 'false', text: on ? '★' : '☆',
    onclick: function (ev) {
      ev.stopPropagation();
      toggleFav(n.id);
      // The redraw replaces the star; a keyboard user stays on the new one.
      var scope = ev.currentTarget.closest('#sheet, #countryCard');
      if (scope && ev.currentTarget === document.activeElement) redrawKeepingFocus(scope, redraw); else redraw();
    }
  });
}

// A refresh redraws cards while the user may be on one of their buttons: the keyboard's place
// moves to the new button of the same kind (the card's face, a star, a sheet's opener), if the
// redraw made one. Focus outside the container is left alone.
function focusKey(el) {
  if (el.matches('.cc-main')) return '.cc-main';
  if (el.hasAttribute('data-star')) return '.star[data-star="' + CSS.escape(el.getAttribute('data-star')) + '"]';
  if (el.hasAttribute('data-sheet')) return '[data-sheet="' + CSS.escape(el.getAttribute('data-sheet')) + '"]';
  return null;
}
function redrawKeepingFocus(container, draw) {
  var f = document.activeElement;
  var key = f && f !== document.body && container.contains(f) ? focusKey(f) : null;
  draw();
  if (!key || container.contains(document.activeElement)) return;
  var again = container.querySelector(key);
  if (again) again.focus();
}

// The card's face is one button (the star beside it is another), so both are reached with Tab and
// no control sits inside another.
function renderCountryCard() {
  redrawKeepingFocus($('countryCard'), drawCountryCard);
}
function drawCountryCard() {
  var card = clear($('countryCard')), n = curNode();
  var face = h('button', { type: 'button', class: 'cc-main', 'aria-haspopup': 'dialog' });
  card.appendChild(face);
  if (!n) {
    face.appendChild(flagEl(''));
    face.appendChild(h('span', { class: 'cc-text' }, [
      h('span', { class: 'cc-title', text: 'Нет доступных стран' }),
      h('span', { class: 'cc-sub', text: 'Серверы временно недоступны' })]));
    face.appendChild(h('span', { class: 'pill off', text: 'недоступен' }));
    return;
  }
  face.appendChild(flagEl(n.flag));
  face.appendChild(h('span', { class: 'cc-text' }, [
    h('span', { class: 'cc-title', text: n.city ? nodeTitle(n) + ' · ' + n.city : nodeTitle(n) }),
    h('span', { class: 'cc-sub', text: n.name })]));
  face.appendChild(h('span', { class: 'pill', text: 'в сети' }));
  card.appendChild(starEl(n, renderCountryCard));
  card.appendChild(h('span', { class: 'radio on', 'aria-hidden': 'true' }));
}

var countrySeg = 'all';
function openCountrySheet() {
  openSheetFrame('countries', 'Выбор страны', '');
  renderCountrySheet();
}
function renderCountrySheet() {
  var list = nodesList(), cur = curNode();
  var titles = [];
  list.forEach(function (n) { if (titles.indexOf(nodeTitle(n)) < 0) titles.push(nodeTitle(n)); });
  $('sheetSub').textContent = 'Доступно стран: ' + titles.length;
  var body = clear($('sheetBody'));
  var segs = h('div', { class: 'segments' });
  [['all', 'Все'], ['favs', 'Избранные ★'], ['recent', 'Недавние']].forEach(function (s) {
    segs.appendChild(h('button', {
      type: 'button', class: 'seg' + (countrySeg === s[0] ? ' active' : ''), 'data-seg': s[0], text: s[1],
      onclick: function () { countrySeg = s[0]; renderCountrySheet(); }
    }));
  });
  body.appendChild(segs);

  var shown = list, empty = 'Серверы временно недоступны. Попробуйте позже.';
  if (countrySeg === 'favs') {
    var favs = idList('favs');
    shown = list.filter(function (n) { return favs.indexOf(n.id) >= 0; });
    empty = 'Нажмите ★ у страны, чтобы добавить её в избранные';
  } else if (countrySeg === 'recent') {
    shown = [];
    idList('recent').forEach(function (id) { var n = findNode(id); if (n) shown.push(n); });
    empty = 'Здесь появятся страны, к которым вы подключались';
  }
  if (!shown.length) {
    body.appendChild(h('div', { class: 'empty', text: empty }));
  } else {
    var order = [], groups = Object.create(null);
    shown.forEach(function (n) {
      var t = nodeTitle(n);
      if (!groups[t]) { groups[t] = []; order.push(t); }
      groups[t].push(n);
    });
    order.forEach(function (t) {
      body.appendChild(h('div', { class: 'group-head' }, [h('span', { text: t }),
        h('span', { class: 'group-count', text: String(groups[t].length) })]));
      groups[t].forEach(function (n) {
        var selected = cur && cur.id === n.id;
        body.appendChild(h('div', {
          class: 'card node-row' + (selected ? ' selected' : ''), 'data-node': n.id,
          onclick: function () {
            var keep = document.activeElement && document.activeElement.closest('.node-row');
            pickNode(n.id);
            renderCountrySheet();
            if (keep) { var again = document.querySelector('[data-node="' + CSS.escape(n.id) + '"] .cc-main'); if (again) again.focus(); }
          }
        }, [h('button', { type: 'button', class: 'cc-main', 'aria-pressed': selected ? 'true' : 'false' }, [flagEl(n.flag),
          h('span', { class: 'cc-text' }, [h('span', { class: 'cc-title', text: n.city || nodeTitle(n) }),
            h('span', { class: 'cc-sub', text: n.name })]),
          h('span', { class: 'pill', text: 'в сети' })]),
          starEl(n, renderCountrySheet),
          h('span', { class: 'radio' + (selected ? ' on' : ''), 'aria-hidden': 'true' })]));
      });
    });
  }

  var foot = clear($('sheetFoot'));
  foot.appendChild(h('button', {
    type: 'button', id: 'sheetConnect', class: 'btn primary', disabled: !cur,
    text: cur ? 'Подключиться: ' + nodeTitle(cur) : 'Нет доступных стран',
    onclick: function () {
      closeSheet();
      switchTab('vpn');
      if (readState().state !== 'on') connect();
    }
  }));
}

function pickNode(id) {
  var before = curNode();
  OV.set('node', id);
  renderCountryCard();
  var now = curNode();
  if (!now || (before && before.id === now.id)) return;
  var st = shownState().state;
  if (st === 'on' || st === 'connecting' || st === 'degraded' || st === 'blocked') {
    toast('Переключаемся: ' + nodeTitle(now));
    if (connecting) pendingSwitch = true; else connect();
  }
}

/* ---------- the connection ---------- */

function readState() {
  try {
    var s = JSON.parse(OV.vpnState());
    if (s && typeof s === 'object') return s;
  } catch (e) { /* a broken answer reads as "off" */ }
  return { state: 'off' };
}
// The state as the page shows it: while our own connect steps run before the core starts, "connecting".
function shownState() {
  var s = readState();
  var out = { state: str(s.state) || 'off', error: str(s.error), since: Number(s.since) || 0,
    detail: str(s.detail), notice: str(s.notice) };
  if (connecting && connPhase && out.state === 'off') { out.state = 'connecting'; out.detail = connPhase; }
  return out;
}

function setStopReason(code) {
  stopReason = code;
  clearTimeout(stopReasonTimer);
  stopReasonTimer = setTimeout(function () { stopReason = ''; renderVpn(); }, 60000);
}
function clearStopReason() { stopReason = ''; clearTimeout(stopReasonTimer); }

function pad2(n) { return (n < 10 ? '0' : '') + n; }
function hms(ms) {
  var s = Math.max(0, Math.floor(ms / 1000));
  return pad2(Math.floor(s / 3600)) + ':' + pad2(Math.floor(s / 60) % 60) + ':' + pad2(s % 60);
}
function bytesText(n) {
  var units = ['Б', 'КБ', 'МБ', 'ГБ', 'ТБ'], i = 0;
  while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
  var t = i === 0 ? String(Math.round(n)) : n.toFixed(n < 10 ? 2 : n < 100 ? 1 : 0).replace('.', ',');
  return t + ' ' + units[i];
}

function renderVpn() {
  if (!tabsShown) return;
  var s = shownState(), st = s.state;
  var power = $('power');
  power.className = 'power' + (st === 'on' ? ' on' : st === 'connecting' ? ' connecting'
    : (st === 'blocked' || st === 'degraded') ? ' blocked' : '');

  var label = { on: 'Подключено', connecting: 'Подключение…', degraded: 'Нет связи через сервер',
    blocked: 'Соединение прервано — трафик заблокирован', error: 'Не удалось подключиться' }[st] || 'Не подключено';
  var statusEl = $('vpnStatus');
  statusEl.textContent = label;
  statusEl.className = 'status' + (st === 'on' ? ' good' : (st === 'error' || st === 'blocked' || st === 'degraded') ? ' bad' : '');

  var sub = '';
  if (st === 'on' && s.since) {
    var cn = OV.get('connNode', ''), city = OV.get('connCity', ''), n = findNode(cn);
    sub = hms(Date.now() - s.since) + '  ·  ' + (n ? nodeTitle(n) : cn) + (city ? ', ' + city : '');
  } else if (st === 'connecting') {
    sub = s.detail;
  } else if (st === 'error' || st === 'blocked' || st === 'degraded') {
    sub = vpnErrText(s.error);
  } else if (st === 'off' && stopReason) {
    sub = vpnErrText(stopReason);
  }
  $('vpnSub').textContent = sub;

  if (st === 'degraded') degradedCheck();

  var shownTraffic = false;
  if (st === 'on') {
    var parts = str(OV.get('traffic', '')).split(',');
    var down = Number(parts[0]), up = Number(parts[1]);
    if (parts.length >= 2 && parts[0] !== '' && parts[1] !== '' && isFinite(down) && isFinite(up)) {
      $('trafDown').textContent = '↓ ' + bytesText(down);
      $('trafUp').textContent = '↑ ' + bytesText(up);
      shownTraffic = true;
    }
  }
  show('traffic', shownTraffic);

  if (st !== lastState) {
    if ((st === 'error' || st === 'blocked') && s.error && s.error !== lastErrShown) {
      toast(vpnErrText(s.error), 6000);
      lastErrShown = s.error;
    }
    if (st === 'on') {
      lastErrShown = '';
      if (lastState === 'connecting' || lastState === 'degraded') {
        if (s.notice) toast('VPN подключён\n' + s.notice, 8000); else toast('VPN подключён');
      }
    }
    lastState = st;
  }
}

function onPower() {
  clearStopReason();
  var raw = readState().state;
  if (connecting) {
    // A running attempt is cancelled, whatever the core does: a stop pressed during a country switch must
    // not be followed by the switch's own start a moment later.
    connGen++;
    connecting = false; connPhase = ''; pendingSwitch = false;
    if (raw === 'off') { renderVpn(); return; }
  }
  if (raw === 'on' || raw === 'connecting' || raw === 'blocked' || raw === 'degraded') OV.vpnStop();
  else connect();
  renderVpn();
}

function connect() {
  if (connecting) return Promise.resolve();
  connecting = true;
  var gen = ++connGen;
  connPhase = 'Связываемся с сервером Orvane…';
  renderVpn();
  return connectSteps(gen).catch(function () { /* an unexpected fault ends this attempt only */ })
    .then(function () {
      var current = gen === connGen;
      if (current) { connecting = false; connPhase = ''; }
      renderVpn();
      if (current && pendingSwitch) { pendingSwitch = false; connect(); }
    });
}

function connectSteps(gen) {
  function gone() { return gen !== connGen || !OV.hasSession(); }
  var devId = '', node = null, links = null, key = '', stored = '', city = '';
  var known = !!(S.account && S.dev);
  var load = loadAll();
  return (known ? within(load, 6000, null) : load).then(function () {
    if (gone()) return;
    if (!S.account || !S.dev) { toast(netText(lastNetResult), 6000); return; }
    var e = ent();
    if (!e.active) {
      if (e.status === 'blocked') {
        toast(VPN_ERR.access_blocked, 6000);
        setStopReason('access_blocked');
      } else {
        toast(e.status === 'suspended' ? 'Подписка приостановлена' : 'Доступ не активен — продлите подписку');
        openSheet('renew');
      }
      return;
    }
    if (S.dev.serviceReady === false) { toast(ERR.service_not_ready); return; }

    var active = activeDevices();
    devId = OV.get('deviceId', '');
    if (devId && !active.some(function (d) { return str(d.id) === devId; })) { devId = ''; OV.set('deviceId', ''); }
    if (devId) return true;
    if (S.dev.canAddDevice === false) {
      if (active.length) openDeviceLimit(); else toast(ERR.device_limit_reached);
      return;
    }
    var name = str(OV.deviceName()).slice(0, 40) || 'Windows';
    return api('POST', '/api/user/devices', { name: name, platform: 'windows' }).then(function (r) {
      if (gen !== connGen) return;
      if (isLoggedOut(r)) { loggedOut(); return; }
      var d = data(r), dev = d && d.device;
      if ((status(r) !== 201 && status(r) !== 200) || !dev || !str(dev.id)) { toast(failText(r)); return; }
      devId = str(dev.id);
      OV.set('deviceId', devId);
      return true;
    });
  }).then(function (goOn) {
    if (!goOn || gone()) return;
    node = curNode();
    if (!node) { toast('Нет доступных стран. Попробуйте позже.'); return; }
    connPhase = 'Получаем настройки сервера…';
    renderVpn();
    var path = '/api/user/devices/' + enc(devId) + '/config/' +
      (/^[a-z]{2}$/.test(node.id) ? 'country/' + enc(node.id) : enc(node.id));
    links = getLinks();
    key = devId + '|' + node.id;
    stored = typeof links[key] === 'string' ? links[key] : '';
    var req = api('GET', path);
    // With a link in hand a slow answer is not worth waiting for: after 10 s it counts as a network failure.
    return stored ? within(req, 10000, null) : req;
  }).then(function (r) {
    if (!node || gone()) return;
    var d = data(r), link = '';
    if (status(r) === 200 && d && typeof d.link === 'string' && d.link) {
      link = d.link;
      city = d.node && typeof d.node === 'object' ? str(d.node.city) : '';
      links[key] = link;
      OV.set('linksV1', JSON.stringify(links));
    } else if (isNetErr(r)) {
      if (!stored) { setOffline(true, r); toast(netText(r), 6000); return; }
      link = stored;
      connPhase = 'Слабая связь — подключаемся по сохранённым настройкам…';
      renderVpn();
    } else {
      if (isLoggedOut(r)) { loggedOut(); return; }
      toast(status(r) === 200 ? 'Эта страна сейчас недоступна — выберите другую' : errText(r), 6000);
      var code = d ? str(d.error) : '';
      if (code === 'device_over_limit') openDeviceLimit();
      if (code === 'node_not_found') { OV.set('node', ''); renderCountryCard(); }
      // Only an answer about the device itself forgets it: a missing country leaves the device's slot in use,
      // and registering another one next time would take a second slot.
      if (code === 'device_not_found' || code === 'device_revoked' || (status(r) === 404 && !code)) OV.set('deviceId', '');
      return;
    }
    OV.set('deviceId', devId);
    var recent = idList('recent').filter(function (x) { return x !== node.id; });
    recent.unshift(node.id);
    OV.set('recent', JSON.stringify(recent.slice(0, 5)));
    OV.set('connNode', node.id);
    OV.set('connCity', city || OV.get('connCity', ''));
    connPhase = 'Подключаемся к серверу…';
    renderVpn();
    OV.vpnStart(link);
  });
}

function activeDevices() {
  var list = S.dev && Array.isArray(S.dev.devices) ? S.dev.devices : [];
  return list.filter(function (d) { return d && typeof d === 'object' && d.status === 'active'; });
}

/* ---------- devices: the limit sheet ---------- */

function dateText(t) {
  var n = Number(t);
  if (!n) return '—';
  if (n < 1e12) n *= 1000; // the service counts in seconds
  return new Date(n).toLocaleDateString('ru-RU', { day: 'numeric', month: 'short', year: 'numeric' });
}
function deviceIcon(platform) {
  if (platform === 'windows' || platform === 'macos' || platform === 'linux') return '💻';
  if (platform === 'tv') return '📺';
  return '📱';
}

function openDeviceLimit() {
  var active = activeDevices();
  var limit = Number(ent().deviceLimit) || 0;
  openSheetFrame('devices', 'Лимит устройств', active.length + ' из ' + limit);
  var body = $('sheetBody');
  body.appendChild(h('p', { class: 'note', text: 'Все места для устройств заняты. Доступ можно перенести с одного из устройств ниже — оно будет отключено от VPN.' }));
  active.forEach(function (dev) {
    var name = str(dev.name) || 'Устройство';
    var row = h('div', { class: 'card device-row', 'data-device': str(dev.id) });
    var moveBtn = h('button', { type: 'button', class: 'btn small', text: 'Перенести' });
    row.appendChild(h('span', { class: 'dev-icon', text: deviceIcon(str(dev.platform)) }));
    row.appendChild(h('div', { class: 'cc-text' }, [h('div', { class: 'cc-title', text: name }),
      h('div', { class: 'cc-sub', text: str(dev.platform) + ' · добавлено ' + dateText(dev.createdAt) })]));
    row.appendChild(moveBtn);
    moveBtn.addEventListener('click', function () { confirmMove(row, dev, name); });
    body.appendChild(row);
  });
  body.appendChild(h('p', { class: 'note dim', text: 'Нужно больше устройств? Увеличьте их число при продлении подписки.' }));
}

function confirmMove(row, dev, name) {
  var old = row.querySelector('.confirm');
  if (old) return;
  var yes = h('button', { type: 'button', class: 'btn primary small', text: 'Перенести сюда' });
  var no = h('button', { type: 'button', class: 'btn small', text: 'Отмена' });
  var box = h('div', { class: 'confirm' }, [
    h('p', { text: '«' + name + '» будет отключено от VPN, а доступ перейдёт на этот компьютер. Продолжить?' }),
    h('div', { class: 'confirm-actions' }, [yes, no])]);
  row.appendChild(box);
  no.addEventListener('click', function () { row.removeChild(box); });
  yes.addEventListener('click', function () { moveDevice(yes, str(dev.id)); });
}

function moveDevice(btn, oldId) {
  btn.disabled = true;
  api('POST', '/api/user/devices/' + enc(oldId) + '/revoke', {}).then(function (r) {
    if (isLoggedOut(r)) { closeSheet(); loggedOut(); return; }
    var d = data(r);
    if (status(r) !== 200 || !d || d.ok !== true) { btn.disabled = false; toast(failText(r)); return; }
    var links = getLinks(), kept = {};
    for (var k in links) if (k.split('|')[0] !== oldId) kept[k] = links[k];
    OV.set('linksV1', JSON.stringify(kept));
    if (OV.get('deviceId', '') === oldId) OV.set('deviceId', '');
    closeSheet();
    toast('Доступ перенесён на этот компьютер');
    return loadAll().then(function () { return connect(); });
  });
}

/* ---------- degraded connection ---------- */

function degradedCheck() {
  if (degradedBusy || Date.now() - degradedLastStart < 15000) return;
  degradedBusy = true;
  degradedLastStart = Date.now();
  api('GET', '/api/user/devices').then(function (r) {
    if (status(r) === 200 && data(r)) {
      S.dev = data(r);
      renderSubs();
      var code = '', e = ent();
      if (!e.active) code = e.status === 'blocked' ? 'access_blocked' : 'subscription_inactive';
      else {
        var id = OV.get('deviceId', ''), mine = null;
        (Array.isArray(S.dev.devices) ? S.dev.devices : []).forEach(function (d) {
          if (d && str(d.id) === id && id) mine = d;
        });
        if (!mine || mine.status !== 'active') code = 'device_revoked';
        else if (mine.allowed === false) code = 'device_over_limit';
      }
      if (code) {
        OV.vpnStop();
        lastErrShown = code;
        setTimeout(function () { toast(vpnErrText(code), 8000); }, 300);
        setStopReason(code);
        return;
      }
    }
    var s = readState();
    if (s.state === 'degraded' && s.error === 'no_traffic' && !connecting && Date.now() - lastRepair > 180000) {
      lastRepair = Date.now();
      toast('Связь через сервер пропала — переподключаемся…', 4000);
      OV.vpnStop();
      setTimeout(connect, 1500);
    }
  }).then(function () { degradedBusy = false; }, function () { degradedBusy = false; });
}

/* ---------- subscription card (drawn on the VPN and profile tabs) ---------- */

// A Unix time in seconds as a short Russian date (dd.mm.yy).
function d8(t) {
  var n = Number(t);
  if (!n || !isFinite(n)) return '—';
  return new Date(n * 1000).toLocaleDateString('ru-RU', { day: '2-digit', month: '2-digit', year: '2-digit' });
}
function subsCard() {
  var e = ent(), a = S.account || {}, now = Date.now() / 1000;
  var exp = Number(e.expiresAt) || 0, months = 1;
  var plans = S.plans && Array.isArray(S.plans.plans) ? S.plans.plans : [];
  plans.forEach(function (p) { if (p && p.id === a.plan && Number(p.months)) months = Number(p.months); });
  var start = exp ? exp - months * 30 * 86400 : 0;
  var days = exp > now ? Math.ceil((exp - now) / 86400) : 0;
  var progress = exp && start ? Math.min(100, Math.max(0, (exp - now) / (exp - start) * 100)) : 0;
  var email = str(a.email);
  var badge = e.active ? (e.unlimited ? 'БЕССРОЧНО' : 'АКТИВЕН')
    : e.status === 'blocked' ? 'ОТКЛЮЧЁН' : e.status === 'suspended' ? 'ПРИОСТАНОВЛЕН' : 'НЕ АКТИВЕН';
  var devCount = Number(S.dev && S.dev.activeDevices) || 0, limit = Number(e.deviceLimit) || 1;
  var head = h('div', { class: 'subs-head' }, [
    h('div', { class: 'avatar', text: email ? email.charAt(0).toUpperCase() : 'V' }),
    h('div', { class: 'subs-who' }, [
      h('div', {}, [h('span', { class: 'subs-name', text: e.active ? 'PRO' : 'Orvane' }), ' ',
        h('span', { class: 'badge' + (e.active ? '' : ' bad'), text: badge })]),
      h('div', { class: 'row-sub', text: devCount + '/' + limit + ' устр. · ' + email })]),
    h('button', { type: 'button', class: 'btn small gold', 'data-sheet': 'renew', text: 'ПРОДЛИТЬ' })]);
  var label = e.status === 'blocked' ? 'Доступ отключён администратором'
    : e.source === 'manual' ? 'Доступ выдан администратором' : 'Текущий период';
  var period = h('div', { class: 'subs-period' });
  if (e.active && e.unlimited) {
    period.appendChild(h('div', { class: 'row-sub', text: label }));
    period.appendChild(h('div', { class: 'row-title', text: 'без ограничения срока' }));
  } else {
    period.appendChild(h('div', { class: 'period-line' }, [h('span', { class: 'row-sub', text: label }),
      exp && e.active ? h('span', { class: 'row-title', text: 'Осталось ' + days + ' дн.' }) : null]));
    var bar = h('div', { class: 'bar' }, h('span'));
    bar.firstChild.style.width = (e.active ? progress : 0) + '%';
    period.appendChild(bar);
    period.appendChild(h('div', { class: 'period-line row-sub' }, [h('span', { text: d8(start) }), h('span', { text: d8(exp) })]));
  }
  return h('div', { class: 'card subs-card' }, [head, period]);
}
function renderSubs() {
  [$('vpnSubs'), $('profileSubs')].forEach(function (slot) {
    redrawKeepingFocus(slot, function () {
      clear(slot);
      if (S.account) slot.appendChild(subsCard());
    });
  });
  renderProfile();
}

/* ---------- settings ---------- */

var FLAG_DEFAULTS = { autoConnect: false, killSwitch: false, allTraffic: true, dnsProtect: true };
function renderSettings() {
  document.querySelectorAll('input.switch[data-flag]').forEach(function (el) {
    var name = el.getAttribute('data-flag');
    el.checked = flag(name, FLAG_DEFAULTS[name]);
  });
  renderAllTrafficSub();
}
function renderAllTrafficSub() {
  $('allTrafficSub').textContent = flag('allTraffic', true) ? 'Все сайты — через VPN' : 'Российские сайты открываются напрямую';
}
function onSwitch(el) {
  var name = el.getAttribute('data-flag');
  OV.setBool(name, el.checked);
  if (name === 'allTraffic') renderAllTrafficSub();
  if (name === 'allTraffic' || name === 'dnsProtect') {
    OV.vpnReapply();
    if (readState().state === 'on') toast('Настройка применена, VPN переподключается');
  }
}

/* ---------- sheets and screens ---------- */

// Sheets by name.
var SHEETS = {
  countries: openCountrySheet,
  devices: openDeviceLimit,
  renew: openRenewSheet,
  payments: openPaymentsSheet,
  history: openHistorySheet,
  code: openCodeSheet,
  invite: openInviteSheet
};
// Every sheet drawn bumps this, so an answer that arrives after its sheet was closed or replaced is dropped.
var sheetGen = 0, sheetReturnFocus = null;
function openSheet(name) { if (SHEETS[name] && has(SHEETS, name)) SHEETS[name](); }
function openSheetFrame(name, title, sub, full) {
  var sheet = $('sheet');
  if (!sheetOpen()) sheetReturnFocus = focusMark(document.activeElement);
  sheetGen++;
  sheet.setAttribute('data-name', name);
  sheet.classList.toggle('full', !!full);
  $('sheetTitle').textContent = title;
  $('sheetSub').textContent = sub;
  clear($('sheetBody'));
  clear($('sheetFoot'));
  show('sheetShade', true);
  show(sheet, true);
  // The page behind a sheet is out of reach of Tab and of a screen reader until the sheet closes.
  $('app').inert = true;
  sheet.focus();
  return sheetGen;
}
function sheetOpen() { return !$('sheet').classList.contains('hidden'); }
function sheetIs(name, gen) { return sheetOpen() && $('sheet').getAttribute('data-name') === name && gen === sheetGen; }
function closeSheet() {
  var was = sheetOpen();
  sheetGen++;
  show('sheet', false);
  show('sheetShade', false);
  $('sheet').removeAttribute('data-name');
  $('app').inert = false;
  if (was) restoreFocus(sheetReturnFocus);
  sheetReturnFocus = null;
}
// Where focus goes back to when a sheet or the chat closes. Cards are redrawn while a sheet is open
// (a refresh, a picked country), so the opener is remembered by a selector as well as by itself.
function focusMark(el) {
  if (!el || !el.closest || el === document.body) return null;
  var mark = { el: el, sel: el.id ? '#' + CSS.escape(el.id) : null };
  var host = el.parentElement && el.parentElement.closest('[id]');
  if (!mark.sel && host) {
    var attr = ['data-sheet', 'data-legal', 'data-screen', 'data-tab'].filter(function (a) { return el.hasAttribute(a); })[0];
    if (attr) mark.sel = '#' + CSS.escape(host.id) + ' [' + attr + '="' + CSS.escape(el.getAttribute(attr)) + '"]';
    else if (el.classList.contains('cc-main')) mark.sel = '#' + CSS.escape(host.id) + ' .cc-main';
  }
  return mark;
}
function restoreFocus(mark) {
  if (!mark) return;
  var el = mark.el.isConnected ? mark.el : mark.sel ? document.querySelector(mark.sel) : null;
  if (el && typeof el.focus === 'function' && !el.closest('.hidden')) el.focus();
}

// Tab and Shift+Tab go round inside an open sheet or the support chat instead of leaving the page,
// whose other parts are inert meanwhile.
function trapTab(ev) {
  if (ev.key !== 'Tab') return;
  var box = sheetOpen() ? $('sheet') : supportOpen() ? $('support') : null;
  if (!box) return;
  var items = Array.prototype.filter.call(box.querySelectorAll('button, input, a[href], [tabindex="0"]'), function (el) {
    return !el.disabled && el.getClientRects().length > 0 && !el.closest('.hidden');
  });
  if (!items.length) return;
  var first = items[0], last = items[items.length - 1], at = document.activeElement;
  if (!box.contains(at) || at === box) {
    ev.preventDefault();
    (ev.shiftKey ? last : first).focus();
  } else if (!ev.shiftKey && at === last) {
    ev.preventDefault();
    first.focus();
  } else if (ev.shiftKey && at === first) {
    ev.preventDefault();
    last.focus();
  }
}

window.appBack = function () {
  if (sheetOpen()) { closeSheet(); return true; }
  if (!$('support').classList.contains('hidden')) { closeScreen('support'); return true; }
  if (tabsShown && currentTab !== 'vpn') { switchTab('vpn'); return true; }
  return false;
};

/* ---------- the page's settings from the program ---------- */

// Build-time settings of the program (service address, support and group addresses, the payment
// provider's domains, share hosts). Without an answer nothing may be opened for paying.
var CONF = (function () {
  var c = null;
  try { c = typeof OV.pageSettings === 'function' ? OV.pageSettings() : null; } catch (e) { c = null; }
  c = c && typeof c === 'object' ? c : {};
  var list = function (v) { return Array.isArray(v) ? v.filter(function (x) { return typeof x === 'string' && x; }) : []; };
  var share = list(c.shareHosts);
  return {
    service: str(c.service).replace(/\/+$/, ''),
    supportChat: str(c.supportChat),
    group: str(c.telegramGroup),
    payDomains: list(c.paymentDomains).map(function (d) { return d.toLowerCase(); }),
    share: { telegram: share[0] || 't.me', whatsapp: share[1] || 'wa.me', vk: share[2] || 'vk.com', ok: share[3] || 'connect.ok.ru' }
  };
})();

/* ---------- money, plans and prices ---------- */

function rub(n) { return Math.round(Number(n) || 0).toLocaleString('ru-RU') + ' ₽'; }
function planList() {
  var p = S.plans && Array.isArray(S.plans.plans) ? S.plans.plans : [];
  return p.filter(function (x) { return x && typeof x === 'object' && str(x.id); });
}
function extraPrice() {
  var x = S.plans && S.plans.extraDevicePrice;
  return typeof x === 'number' && isFinite(x) ? x : 33;
}
function clampDevices(d) {
  d = Math.floor(Number(d));
  if (!isFinite(d)) return 1;
  return Math.min(5, Math.max(1, d));
}
function subscriptionTotal(plan, devices) {
  var months = Number(plan.months) || 1;
  return (Number(plan.price) || 0) + (clampDevices(devices) - 1) * extraPrice() * months;
}
// The device counts the renewal offers: the service's range, cut to the 1…5 that prices and payments
// use, so the count shown is always the count paid for.
function deviceRange() {
  var p = S.plans || {};
  var lo = typeof p.deviceMin === 'number' ? p.deviceMin : 1;
  var hi = typeof p.deviceMax === 'number' ? p.deviceMax : 5;
  lo = clampDevices(lo);
  hi = Math.max(lo, clampDevices(hi));
  return { lo: lo, hi: hi };
}

/* ---------- renewal and payment ---------- */

var renew = { plan: '', devices: 1 }, payBusy = false;

function openRenewSheet() {
  openSheetFrame('renew', 'Продление', 'Тарифы Orvane');
  var plans = planList(), e = ent(), a = S.account || {};
  var popular = plans.filter(function (p) { return p.popular === true; })[0] || plans[plans.length - 1] || null;
  var range = deviceRange();
  var start = Number(e.deviceLimit) || Number(a.selectedDevices) || 1;
  renew.devices = Math.min(range.hi, Math.max(range.lo, Math.max(1, Math.floor(start) || 1)));
  renew.plan = popular ? str(popular.id) : '';
  renderRenewSheet();
}
function findPlan(id) { return planList().filter(function (p) { return str(p.id) === id; })[0] || null; }
function renderRenewSheet() {
  var plans = planList(), range = deviceRange();
  var popular = plans.filter(function (p) { return p.popular === true; })[0] || plans[plans.length - 1] || null;
  var focusedPart = document.activeElement && document.activeElement.getAttribute('data-renew');
  var body = clear($('sheetBody'));

  var minus = h('button', { type: 'button', class: 'btn small step', 'data-renew': 'minus', 'aria-label': 'Меньше устройств',
    disabled: renew.devices <= range.lo, text: '−', onclick: function () { setRenewDevices(renew.devices - 1); } });
  var plus = h('button', { type: 'button', class: 'btn small step', 'data-renew': 'plus', 'aria-label': 'Больше устройств',
    disabled: renew.devices >= range.hi, text: '+', onclick: function () { setRenewDevices(renew.devices + 1); } });
  body.appendChild(h('div', { class: 'card device-count', role: 'group', 'aria-labelledby': 'renewDevLabel' }, [
    h('span', { id: 'renewDevLabel', class: 'row-title', text: '📱 Устройства' }),
    h('span', { class: 'stepper' }, [minus,
      h('span', { id: 'renewDevices', class: 'count', 'aria-live': 'polite', text: String(renew.devices) }), plus])]));

  if (popular) {
    var total = subscriptionTotal(popular, renew.devices), months = Number(popular.months) || 1;
    var monthPlan = plans.filter(function (p) { return Number(p.months) === 1; })[0];
    var saving = monthPlan ? (Number(monthPlan.price) || 0) * months - (Number(popular.price) || 0) : 0;
    body.appendChild(h('button', {
      type: 'button', class: 'card plan big' + (renew.plan === str(popular.id) ? ' selected' : ''), 'data-plan': str(popular.id),
      'data-renew': 'plan-' + str(popular.id), 'aria-pressed': renew.plan === str(popular.id) ? 'true' : 'false',
      onclick: function () { selectPlan(str(popular.id)); }
    }, [h('span', { class: 'plan-tag', text: 'Популярный' }),
      h('span', { class: 'plan-label', text: str(popular.label) }),
      h('span', { class: 'row-sub', text: 'Оптимальный выбор' + (saving > 0 ? ' · экономия ' + rub(saving) : '') }),
      h('span', { class: 'plan-total', text: rub(total) }),
      h('span', { class: 'row-sub', text: Math.round(total / months).toLocaleString('ru-RU') + ' ₽/мес за выбранные устройства' })]));
  }
  var small = h('div', { class: 'plan-grid' });
  plans.forEach(function (p) {
    if (p === popular) return;
    var id = str(p.id);
    small.appendChild(h('button', {
      type: 'button', class: 'card plan' + (renew.plan === id ? ' selected' : ''), 'data-plan': id, 'data-renew': 'plan-' + id,
      'aria-pressed': renew.plan === id ? 'true' : 'false', onclick: function () { selectPlan(id); }
    }, [h('span', { class: 'plan-label', text: str(p.label) }), h('span', { class: 'plan-total', text: rub(subscriptionTotal(p, renew.devices)) })]));
  });
  if (small.firstChild) body.appendChild(small);

  var sel = findPlan(renew.plan);
  var foot = clear($('sheetFoot'));
  foot.appendChild(h('div', { class: 'pay-row' }, [
    h('span', { class: 'row-sub', text: 'К оплате' }),
    h('span', { id: 'payTotal', class: 'plan-total', text: sel ? rub(subscriptionTotal(sel, renew.devices)) : '—' }),
    h('button', { type: 'button', id: 'payBtn', class: 'btn gold', 'data-renew': 'pay', disabled: !sel || payBusy, text: 'ОПЛАТИТЬ', onclick: startPayment })]));
  foot.appendChild(h('div', { class: 'row-sub center', text: 'Цены — с сервера Orvane: ' + (plans.length ? 'актуальная тарифная сетка' : 'нет связи') + '.' }));

  if (focusedPart) {
    var again = $('sheet').querySelector('[data-renew="' + CSS.escape(focusedPart) + '"]');
    if (again && !again.disabled) again.focus(); else $('sheet').focus();
  }
}
function setRenewDevices(n) {
  var range = deviceRange();
  renew.devices = Math.min(range.hi, Math.max(range.lo, n));
  renderRenewSheet();
}
function selectPlan(id) { renew.plan = id; renderRenewSheet(); }

// A confirmation page may open only on the payment provider's own hosts, over https.
function trustedPayUrl(u) {
  if (typeof u !== 'string' || !isHttps(u)) return false;
  var url;
  try { url = new URL(u); } catch (e) { return false; }
  if (url.protocol !== 'https:' || url.username || url.password) return false;
  var host = url.hostname.toLowerCase();
  return CONF.payDomains.some(function (d) { return host === d || host.slice(-(d.length + 1)) === '.' + d; });
}

function startPayment() {
  var plan = findPlan(renew.plan);
  if (payBusy || !plan) return;
  payBusy = true;
  var btn = $('payBtn');
  if (btn) btn.disabled = true;
  var devices = clampDevices(renew.devices), mode = '';
  api('GET', '/api/user/payment/status').then(function (r) {
    var d = data(r);
    if (status(r) !== 200 || !d) { toast('Не удалось проверить оплату. Попробуйте снова.', 5000); return; }
    if (d.enabled !== true) { toast('ЮKassa проверяет подключение магазина Orvane. Приём платежей пока недоступен.', 6000); return; }
    mode = str(d.mode);
    return api('POST', '/api/user/payment/create', { planId: str(plan.id), devices: devices, autoRenew: false }).then(function (c) {
      var cd = data(c);
      if (status(c) === 401) { toast('Войдите в аккаунт для оплаты.', 5000); return; }
      if (status(c) !== 201 || !cd || !trustedPayUrl(cd.confirmationUrl)) {
        toast('Не удалось создать платёж. Попробуйте снова.', 5000);
        return;
      }
      var uid = S.account ? str(S.account.userId) : '';
      if (uid && str(cd.paymentId)) OV.set('payment:' + uid, str(cd.paymentId));
      if (cd.quote && typeof cd.quote === 'object' && has(cd.quote, 'total')) {
        toast('К оплате: ' + rub(cd.quote.total) + (mode === 'test' ? ' · тестовый платёж' : ''), 5000);
      }
      OV.open(cd.confirmationUrl);
    });
  }).catch(function () {
    toast('Нет связи с сервером оплаты. Попробуйте снова.', 5000);
  }).then(function () {
    payBusy = false;
    var b = $('payBtn');
    if (b) b.disabled = !findPlan(renew.plan);
  });
}

var payCheckBusy = false;
function checkPendingPayment() {
  if (payCheckBusy || !S.account || !OV.hasSession()) return;
  var key = 'payment:' + str(S.account.userId), id = OV.get(key, '');
  if (!/^[0-9A-Fa-f-]{36}$/.test(id)) return;
  payCheckBusy = true;
  api('GET', '/api/user/payment/' + enc(id)).then(function (r) {
    var d = data(r), p = d && d.payment && typeof d.payment === 'object' ? d.payment : null;
    if (status(r) === 404) { OV.set(key, ''); return; }
    if (status(r) !== 200 || !p) return;
    if (p.status === 'canceled') { OV.set(key, ''); toast('Платёж отменён. Можно попробовать снова.', 5000); return; }
    if (p.status === 'succeeded' && p.paid === true) {
      var act = d.activation && typeof d.activation === 'object' ? d.activation : {};
      if (act.ok === true && (act.activated === true || act.alreadyApplied === true)) {
        OV.set(key, '');
        toast('Оплата получена. Подписка обновлена.', 5000);
        return refresh();
      }
      toast('Оплата получена. Проверяем обновление подписки.', 5000);
    }
  }).catch(function () { /* the next focus tries again */ }).then(function () { payCheckBusy = false; });
}

/* ---------- static sheets ---------- */

function openPaymentsSheet() {
  openSheetFrame('payments', 'Оплата', 'Система быстрых платежей');
  var body = $('sheetBody');
  body.appendChild(h('div', { class: 'card pad' }, [h('div', { class: 'row-title', text: 'Способ оплаты не привязан' }),
    h('div', { class: 'row-sub', text: 'Банк определится автоматически при первой оплате' })]));
  body.appendChild(h('div', { class: 'card list' }, h('label', { class: 'row' }, [
    h('span', { class: 'row-text' }, [h('span', { class: 'row-title', text: 'Автопродление' }),
      h('span', { class: 'row-sub', text: 'Будет доступно после подключения онлайн-оплаты' })]),
    h('input', { type: 'checkbox', class: 'switch', disabled: true })])));
  body.appendChild(h('button', { type: 'button', class: 'btn', disabled: true, text: '⇄ СМЕНИТЬ БАНК' }));
}
function openHistorySheet() {
  openSheetFrame('history', 'История операций', 'Все транзакции');
  var body = $('sheetBody');
  body.appendChild(h('div', { class: 'card pad stats2' }, [h('span', { text: 'Всего операций: 0' }), h('span', { text: 'Потрачено: 0 ₽' })]));
  body.appendChild(h('div', { class: 'empty', text: 'Операций пока нет. Здесь появятся оплаты подписки.' }));
}
function openCodeSheet() {
  openSheetFrame('code', 'Активировать код', 'Подписка или промокод');
  var body = $('sheetBody');
  var input = h('input', { id: 'promoCode', type: 'text', maxlength: '40', placeholder: 'Код', 'aria-label': 'Код', autocomplete: 'off' });
  var form = h('form', { class: 'stack', novalidate: true }, [input, h('button', { type: 'submit', class: 'btn primary', text: 'Активировать' })]);
  form.addEventListener('submit', function (ev) {
    ev.preventDefault();
    // Codes are given out by the support team; the service has no endpoint for them yet.
    if (!input.value.trim()) toast('Введите код'); else toast('Код не найден. Коды активации выдаёт служба заботы Orvane.', 4000);
  });
  body.appendChild(form);
  body.appendChild(h('p', { class: 'note dim', text: 'Код не продлевает подписку сверх оплаченного срока и не увеличивает лимит устройств.' }));
}

/* ---------- invitation ---------- */

var SHARE_MESSAGE = 'Пользуюсь Orvane — быстрый и надёжный VPN. Регистрируйся по моей ссылке:';
function shortCode() {
  var id = S.account ? str(S.account.userId) : '';
  if (id.slice(0, 4) === 'usr-') id = id.slice(4);
  return id.slice(0, 8).toUpperCase();
}
function referralCode() { var c = shortCode(); return c ? 'OV-' + c : ''; }
function referralLink() { var c = referralCode(); return c ? CONF.service + '/?ref=' + c : ''; }
function shareUrl(net, link) {
  var q = encodeURIComponent;
  if (net === 'telegram') return 'https://' + CONF.share.telegram + '/share/url?url=' + q(link) + '&text=' + q(SHARE_MESSAGE);
  if (net === 'whatsapp') return 'https://' + CONF.share.whatsapp + '/?text=' + q(SHARE_MESSAGE + ' ' + link);
  if (net === 'vk') return 'https://' + CONF.share.vk + '/share.php?url=' + q(link) + '&title=' + q(SHARE_MESSAGE);
  return 'https://' + CONF.share.ok + '/offer?url=' + q(link);
}

var LADDER = [[10, 10, 'основное устройство'], [20, 20, 'до 2 устройств'], [30, 30, 'до 3 устройств'],
  [40, 40, 'до 4 устройств'], [50, 60, 'до 5 устройств']];

function openInviteSheet() {
  var gen = openSheetFrame('invite', '🎁 VPN бесплатно', 'До 60 дней доступа в подарок');
  var body = $('sheetBody'), link = referralLink();

  var ladder = h('table', { class: 'ladder' }, [h('thead', {}, h('tr', {}, [
    h('th', { scope: 'col', text: 'Друзей' }), h('th', { scope: 'col', text: 'Дней' }), h('th', { scope: 'col', text: 'Устройств' })]))]);
  var tb = h('tbody');
  LADDER.forEach(function (l, i) {
    tb.appendChild(h('tr', { class: i === LADDER.length - 1 ? 'top' : null }, [
      h('td', { text: String(l[0]) }), h('td', { text: l[1] + ' дней' }), h('td', { text: l[2] })]));
  });
  ladder.appendChild(tb);
  body.appendChild(h('div', { class: 'card pad' }, [
    h('p', { class: 'lead', text: 'Приглашай друзей — получай до 60 дней доступа в подарок!' }),
    h('p', { class: 'note', text: 'За каждого друга, который зарегистрируется по вашей ссылке и оплатит подписку, вы получаете дни доступа и места для устройств.' }),
    ladder,
    h('h3', { class: 'row-title', text: 'Как участвовать?' }),
    h('ol', { class: 'steps' }, [h('li', { text: 'Скопируйте ссылку ниже.' }), h('li', { text: 'Отправьте её друзьям.' }),
      h('li', { text: 'Друг регистрируется по ссылке и оплачивает подписку — приглашение засчитано.' })]),
    h('p', { class: 'note dim', text: 'Подробная статистика — в личном кабинете на сайте.' })]));

  var needCode = function (fn) { return function () { if (!referralCode()) { toast('Войдите в аккаунт'); return; } fn(); }; };
  var shares = h('div', { class: 'share-row' });
  [['telegram', 'Telegram'], ['whatsapp', 'WhatsApp'], ['vk', 'ВКонтакте'], ['ok', 'Одноклассники']].forEach(function (n) {
    shares.appendChild(h('button', { type: 'button', class: 'btn small', 'data-share': n[0], text: n[1],
      onclick: needCode(function () { openHttps(shareUrl(n[0], referralLink())); }) }));
  });
  body.appendChild(h('div', { class: 'card pad' }, [
    h('div', { class: 'row-title', text: 'Ваша ссылка' }),
    h('div', { id: 'refLink', class: 'ref-link', text: link }),
    h('button', { type: 'button', id: 'copyRef', class: 'btn primary', text: '⧉ Скопировать ссылку',
      onclick: needCode(function () { OV.copy(referralLink()); toast('Ссылка скопирована'); }) }),
    shares]));

  var stats = h('div', { id: 'refStats', class: 'card pad' }, [h('div', { class: 'row-title', text: 'Ваши приглашения' }),
    h('div', { class: 'row-sub', text: 'Загружаем…' })]);
  body.appendChild(stats);
  api('GET', '/api/referral/me').then(function (r) {
    if (!sheetIs('invite', gen)) return;
    var d = data(r);
    clear(stats).appendChild(h('div', { class: 'row-title', text: 'Ваши приглашения' }));
    if (!d || d.ok !== true) { stats.appendChild(h('div', { class: 'row-sub', text: 'Не удалось загрузить. Попробуйте позже.' })); return; }
    var num = function (v) { return String(Number(v) || 0); };
    stats.appendChild(h('div', { class: 'stats3' }, [
      h('div', {}, [h('b', { text: num(d.invited) }), h('span', { text: 'пришли' })]),
      h('div', {}, [h('b', { text: num(d.paidCount) }), h('span', { text: 'оплатили' })]),
      h('div', {}, [h('b', { text: num(d.rewardDays) }), h('span', { text: 'дней получено' })])]));
    var rows = [];
    (Array.isArray(d.paid) ? d.paid : []).forEach(function (x) {
      if (!x || typeof x !== 'object') return;
      var days = Number(x.rewardDays) || 0;
      rows.push([x, days > 0 ? 'оплатил · +' + days + ' дн. выдано' : 'оплатил · день скоро', true]);
    });
    (Array.isArray(d.unpaid) ? d.unpaid : []).forEach(function (x) {
      if (x && typeof x === 'object') rows.push([x, 'не оплатил', false]);
    });
    if (!rows.length) { stats.appendChild(h('div', { class: 'empty', text: 'Пока никого. Отправьте ссылку другу!' })); return; }
    var list = h('ul', { class: 'invitees' });
    rows.forEach(function (row) {
      list.appendChild(h('li', { class: row[2] ? 'paid' : null }, [
        h('span', { text: str(row[0].ovCode) + ' · ' + d8(row[0].registeredAt) }), h('span', { class: 'row-sub', text: row[1] })]));
    });
    stats.appendChild(list);
  });
}

/* ---------- legal documents ---------- */

var LEGAL = {
  terms: { path: '/terms', title: 'Пользовательское соглашение', sub: 'Публичная оферта' },
  privacy: { path: '/privacy', title: 'Конфиденциальность', sub: 'Политика обработки данных' }
};

// Turns the service's HTML page into a list of blocks. The page is parsed into a document that is never
// attached and has no browsing context: no script runs, nothing loads, and only texts leave it.
function legalBlocks(html) {
  var doc = new DOMParser().parseFromString(html, 'text/html');
  var root = doc.querySelector('main') || doc.body;
  if (!root) return [];
  root.querySelectorAll('script, style, nav, footer, header a').forEach(function (el) { el.remove(); });
  var out = [];
  root.querySelectorAll('h1, h2, h3, p, li').forEach(function (el) {
    var tag = el.tagName.toLowerCase(), text = (el.textContent || '').replace(/\s+/g, ' ').trim();
    if (!text || text.indexOf('На главную') >= 0 || tag === 'h1') return;
    if (tag === 'h2' || tag === 'h3') {
      var m = /^(\d+)\.\s*(.+)$/.exec(text);
      out.push({ kind: 'head', text: m ? (m[1].length < 2 ? '0' + m[1] : m[1]) + '. ' + m[2] : text });
    } else if (text.slice(0, 8) === 'Редакция') {
      out.push({ kind: 'edition', text: text });
    } else if (tag === 'li') {
      out.push({ kind: 'para', text: '• ' + text });
    } else {
      out.push({ kind: 'para', text: text });
    }
  });
  return out;
}

function openLegal(kind) {
  var doc = has(LEGAL, kind) ? LEGAL[kind] : null;
  if (!doc) return;
  var gen = openSheetFrame('legal-' + kind, doc.title, doc.sub, true);
  var body = $('sheetBody');
  body.appendChild(h('div', { class: 'empty', text: 'Загрузка…' }));
  api('GET', doc.path).then(function (r) {
    if (!sheetIs('legal-' + kind, gen)) return;
    clear(body);
    var html = r && typeof r.text === 'string' ? r.text : '';
    if (status(r) !== 200 || !html) { body.appendChild(h('div', { class: 'empty', text: 'Не удалось загрузить документ. Проверьте интернет.' })); return; }
    var blocks = legalBlocks(html);
    if (!blocks.length) { body.appendChild(h('div', { class: 'empty', text: 'Документ пуст' })); return; }
    var article = h('article', { class: 'legal' });
    blocks.forEach(function (b) {
      if (b.kind === 'head') article.appendChild(h('h3', { class: 'legal-head', text: b.text }));
      else article.appendChild(appendLinkified(h('p', { class: b.kind === 'edition' ? 'legal-edition' : 'legal-p' }), b.text));
    });
    body.appendChild(article);
  });
}

/* ---------- support chat ---------- */

var SUPPORT_GREETING = 'Здравствуйте! Это служба заботы Orvane. Опишите проблему — ответ придёт сюда и на сайте в разделе «Поддержка». Отвечаем в рабочее время.';
var SECOND_DEVICE_TEXT = 'Как подключить второе устройство. Телефон: установите приложение Orvane с сайта ' +
  (CONF.service || 'Orvane') + ' и войдите тем же аккаунтом. Другой телефон или компьютер: добавьте устройство в личном кабинете на сайте, ' +
  'скопируйте его ссылку подключения и импортируйте её в VLESS-клиент. Число устройств ограничено тарифом — его можно увеличить при продлении.';
var PAY_INFO_TEXT = 'Онлайн-оплата через ЮKassa скоро будет подключена. Пока продлить подписку или изменить количество устройств можно через службу заботы — напишите нам.';

var supportGen = 0, supportTicket = '', supportReturnFocus = null, supportBusy = false;

function supportOpen() { return !$('support').classList.contains('hidden'); }
function openScreen(name) {
  if (name !== 'support') return;
  if (!supportOpen()) supportReturnFocus = focusMark(document.activeElement);
  show('support', true);
  $('tabs').inert = true;
  $('supportInput').focus();
  loadSupport();
}
function closeScreen(name) {
  if (name !== 'support' || !supportOpen()) return;
  supportGen++;
  show('support', false);
  $('tabs').inert = false;
  restoreFocus(supportReturnFocus);
  supportReturnFocus = null;
}

function chatTime(t) {
  var n = Number(t);
  if (!n) return '';
  return new Date(n * 1000).toLocaleString('ru-RU', { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' });
}
function bubble(kind, text, time) {
  var b = h('div', { class: 'bubble ' + kind });
  b.appendChild(appendLinkified(h('div', { class: 'bubble-text' }), text));
  if (time) b.appendChild(h('div', { class: 'bubble-time', text: time }));
  return b;
}
function scrollChat() { var b = $('supportBody'); b.scrollTop = b.scrollHeight; }

function loadSupport() {
  var gen = ++supportGen, body = clear($('supportBody'));
  body.appendChild(h('div', { class: 'empty', text: 'загрузка…' }));
  return api('GET', '/api/user/support').then(function (r) {
    if (gen !== supportGen) return;
    var d = data(r), items = status(r) === 200 && d && Array.isArray(d.items) ? d.items : [];
    var when = function (t) { return Number(t.updatedAt) || Number(t.createdAt) || 0; };
    items = items.filter(function (t) { return t && typeof t === 'object'; }).sort(function (a, b) { return when(b) - when(a); });
    var open = items.filter(function (t) { return t.status !== 'closed' && t.status !== 'resolved'; })[0];
    supportTicket = open ? str(open.ticketId) || str(open.id) : '';
    if (!supportTicket) return [];
    return api('GET', '/api/user/support/' + enc(supportTicket)).then(function (m) {
      var md = data(m), t = md && md.ticket && typeof md.ticket === 'object' ? md.ticket : null;
      return t && Array.isArray(t.messages) ? t.messages : [];
    });
  }).then(function (messages) {
    if (gen !== supportGen || !messages) return;
    clear(body);
    body.appendChild(bubble('staff', SUPPORT_GREETING));
    messages.forEach(function (msg) {
      if (!msg || typeof msg !== 'object') return;
      var who = (str(msg.authorType) || str(msg.author_type)).toUpperCase();
      var mine = who.indexOf('USER') >= 0 || who.indexOf('GUEST') >= 0;
      body.appendChild(bubble(mine ? 'mine' : 'staff', str(msg.body), chatTime(msg.createdAt)));
    });
    scrollChat();
  });
}

function sendSupport(ev) {
  if (ev) ev.preventDefault();
  var input = $('supportInput'), text = input.value.trim();
  if (!text) { toast('Напишите сообщение'); return; }
  if (supportBusy) return;
  supportBusy = true;
  $('supportSend').disabled = true;
  var req;
  if (supportTicket) {
    req = api('POST', '/api/user/support/' + enc(supportTicket) + '/reply', { message: text });
  } else {
    var email = S.account ? str(S.account.email) : '';
    var name = (email.indexOf('@') > 0 ? email.slice(0, email.indexOf('@')) : '') || 'Пользователь';
    name = name.slice(0, 60);
    while (name.length < 2) name += '_';
    req = api('POST', '/api/support', { name: name, email: email, message: text });
  }
  req.then(function (r) {
    supportBusy = false;
    $('supportSend').disabled = false;
    if (status(r) !== 200 && status(r) !== 201) { toast(errText(r)); return; }
    input.value = '';
    toast('Сообщение отправлено');
    if (supportOpen()) return loadSupport();
  });
}

function onChip(kind) {
  var input = $('supportInput');
  if (kind === 'vpn') { input.value = 'Не работает VPN: '; input.focus(); return; }
  $('supportBody').appendChild(bubble('info', kind === 'device' ? SECOND_DEVICE_TEXT : PAY_INFO_TEXT));
  scrollChat();
}

/* ---------- profile tab and news ---------- */

function renderProfile() {
  $('myCode').textContent = shortCode() || '—';
}

function bindProfile() {
  $('copyCode').addEventListener('click', function () {
    var c = shortCode();
    if (!c) return;
    OV.copy(c);
    toast('Код скопирован');
  });
  $('supportChatItem').addEventListener('click', function () { openHttps(CONF.supportChat); });
  $('groupSub').textContent = CONF.group ? 'Новости и розыгрыши' : 'Ссылка появится в ближайшее время';
  $('groupItem').addEventListener('click', function () {
    if (CONF.group) openHttps(CONF.group); else toast('Группа Telegram Orvane скоро откроется');
  });
  $('supportForm').addEventListener('submit', sendSupport);
  document.querySelectorAll('[data-chip]').forEach(function (b) {
    b.addEventListener('click', function () { onChip(b.getAttribute('data-chip')); });
  });
  window.addEventListener('focus', checkPendingPayment);
  document.addEventListener('visibilitychange', function () { if (document.visibilityState === 'visible') checkPendingPayment(); });
}

var NEWS = [
  { title: 'Orvane теперь на телефоне',
    text: 'Вышло мобильное приложение Orvane. Установите его с сайта ' + (CONF.service || 'Orvane') + ' и войдите тем же аккаунтом.' },
  { title: 'Протокол VLESS + Reality',
    text: 'Соединение с сервером Orvane шифруется и выглядит как обычный защищённый трафик.' },
  { title: 'Гибкие настройки',
    text: 'В разделе «Настройки» можно пустить российские сайты напрямую, включить Kill Switch и защищённый DNS.' }
];
function renderNews() {
  var list = clear($('newsList'));
  NEWS.forEach(function (n) {
    list.appendChild(h('article', { class: 'card news' }, [
      h('div', { class: 'news-meta' }, [h('span', { class: 'pill', text: 'Новости' }), h('span', { class: 'row-sub', text: '30 сентября 2026' })]),
      h('h2', { class: 'news-title', text: n.title }),
      appendLinkified(h('p', { class: 'news-text' }), n.text)]));
  });
}

/* ---------- version card and self-update ---------- */

var UPD_ERR = table({
  network: 'Нет связи с сервером обновлений. Попробуйте позже.',
  bad_signature: 'Обновление не прошло проверку подлинности и не будет установлено.',
  bad_manifest: 'Обновление не прошло проверку подлинности и не будет установлено.',
  bad_url: 'Обновление не прошло проверку подлинности и не будет установлено.',
  bad_hash: 'Файл обновления повреждён при загрузке. Нажмите «Обновить» ещё раз.',
  bad_size: 'Файл обновления загрузился не полностью. Нажмите «Обновить» ещё раз.',
  start_failed: 'Новая версия не запустилась на этом компьютере. Текущая версия продолжает работать.',
  new_version_failed: 'Новая версия не запустилась — возвращена прежняя версия.',
  file_locked: 'Файл программы занят (например, антивирус проверяет его). Текущая версия продолжает работать — попробуйте через минуту.',
  write_failed: 'Не удалось записать новую версию. Текущая версия продолжает работать.',
  old_still_running: 'Прежняя версия не закрылась — обновление отменено.',
  failed: 'Обновление не удалось. Текущая версия продолжает работать.'
});
function updErrText(code) { return UPD_ERR[str(code)] || UPD_ERR.failed; }

var updTimer = null, updPhase = 'idle', updToldVersion = '';
function readUpdate() {
  try {
    var u = JSON.parse(OV.updateState());
    if (u && typeof u === 'object') return u;
  } catch (e) { /* a broken answer reads as idle */ }
  return { phase: 'idle' };
}
function drawUpdateLater(ms) { clearTimeout(updTimer); updTimer = setTimeout(drawUpdate, ms); }

function drawUpdate() {
  clearTimeout(updTimer);
  updTimer = null;
  var u = readUpdate(), phase = str(u.phase) || 'idle', version = str(u.version);
  updPhase = phase;
  if (u.last && typeof u.last === 'object') {
    if (u.last.ok === true) toast('Orvane обновлён до версии ' + str(u.last.to), 4000);
    else toast(updErrText(u.last.error), 6000);
  }
  var current = 'v' + str(OV.version()).replace(/\s*\([^)]*\)\s*$/, '');
  var status = 'Актуальная', extra = [], bad = false;
  if (phase === 'available') {
    status = 'Доступна v' + version;
    if (str(u.notes)) extra.push(h('div', { class: 'row-sub upd-notes', text: str(u.notes) }));
    extra.push(h('button', { type: 'button', class: 'btn small gold', 'data-upd': 'start', text: 'ОБНОВИТЬ' }));
  } else if (phase === 'downloading') {
    var done = Number(u.done) || 0, total = Number(u.total) || 0;
    var pct = total > 0 ? Math.floor(done * 100 / total) : 0;
    status = 'Загрузка v' + version + '… ' + pct + '%';
    var bar = h('div', { class: 'bar', role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100', 'aria-valuenow': String(pct),
      'aria-label': 'Загрузка обновления' }, h('span'));
    bar.firstChild.style.width = Math.min(100, pct) + '%';
    extra.push(bar);
  } else if (phase === 'verifying') {
    status = 'Проверка обновления…';
  } else if (phase === 'restarting') {
    status = 'Перезапуск с новой версией…';
  } else if (phase === 'error' && version) {
    status = updErrText(u.error);
    bad = true;
    extra.push(h('button', { type: 'button', class: 'btn small gold', 'data-upd': 'start', text: 'ПОВТОРИТЬ' }));
  } else if (phase === 'checking') {
    status = 'Проверяем обновления…';
  } else if (phase === 'error') {
    status = 'Не удалось проверить обновления';
  }
  var card = clear($('versionCard'));
  card.appendChild(h('span', { class: 'upd-icon', 'aria-hidden': 'true', text: '⟳' }));
  var text = h('div', { class: 'row-text' }, [h('span', { class: 'row-title', text: 'Версия приложения' }),
    h('span', { id: 'updLine', class: 'row-sub' }, [current + ' (', h('span', { class: bad ? 'upd-bad' : null, text: status }), ')'])]);
  extra.forEach(function (el) { text.appendChild(el); });
  card.appendChild(text);
  // Tapping the card checks again, by mouse or keyboard, where a check makes sense.
  // (A card that holds a button of its own is not made a button itself.)
  var checkable = (phase === 'none' || phase === 'error' || phase === 'idle') && !extra.some(function (el) { return el.tagName === 'BUTTON'; });
  if (checkable) {
    card.tabIndex = 0;
    card.setAttribute('role', 'button');
  } else {
    card.removeAttribute('tabindex');
    card.removeAttribute('role');
  }
  var dot = document.querySelector('#bottomBar [data-tab=profile]');
  dot.classList.toggle('dot', phase === 'available');

  if (phase === 'available') {
    var st = readState().state;
    if (!st || st === 'off' || st === 'error') {
      toast('Устанавливаем обновление Orvane v' + version + '…', 4000);
      OV.updateStart();
      drawUpdateLater(300);
    } else {
      if (updToldVersion !== version) {
        updToldVersion = version;
        toast('Доступна новая версия Orvane v' + version + '. Она установится сама после отключения VPN или нажмите «Профиль» → «Обновить».', 7000);
      }
      drawUpdateLater(15000);
    }
  } else if (phase === 'downloading' || phase === 'verifying' || phase === 'restarting' || phase === 'checking') {
    drawUpdateLater(500);
  }
}

function bindUpdate() {
  var card = $('versionCard');
  card.addEventListener('click', function (ev) {
    var btn = ev.target.closest && ev.target.closest('[data-upd]');
    if (btn) { OV.updateStart(); drawUpdateLater(200); return; }
    if (updPhase === 'none' || updPhase === 'error' || updPhase === 'idle') { OV.updateCheck(true); drawUpdateLater(300); }
  });
  card.addEventListener('keydown', function (ev) {
    if (ev.target !== card || (ev.key !== 'Enter' && ev.key !== ' ')) return;
    ev.preventDefault();
    card.click();
  });
}

function startUpdates() {
  OV.updateCheck(false);
  drawUpdateLater(300);
  setInterval(function () { OV.updateCheck(false); drawUpdateLater(300); }, 30 * 60 * 1000);
}

/* ---------- wiring ---------- */

function bind() {
  $('lBox').addEventListener('submit', doLogin);
  $('rBox').addEventListener('submit', doRegister);
  $('lToReg').addEventListener('click', function () {
    var email = $('lEmail').value;
    showBox('r');
    if (email) $('rEmail').value = email;
  });
  $('rToLogin').addEventListener('click', function () { showBox('l'); });
  $('lForgot').addEventListener('click', function () {
    var email = $('lEmail').value;
    showBox('f');
    fStep(1);
    if (email) $('fEmail').value = email;
  });
  $('fToLogin').addEventListener('click', function () {
    var email = $('fEmail').value;
    showBox('l');
    if (email) $('lEmail').value = email;
  });
  $('fSend').addEventListener('click', doResetSend);
  $('fResend').addEventListener('click', doResetResend);
  $('fVerify').addEventListener('click', doResetVerify);
  $('fSave').addEventListener('click', doResetSave);
  $('fCode').addEventListener('input', limitCodeDigits);
  $('logout').addEventListener('click', doLogout);
  $('power').addEventListener('click', onPower);
  $('countryCard').addEventListener('click', openCountrySheet);
  $('changeServer').addEventListener('click', function (ev) { ev.preventDefault(); openCountrySheet(); });
  $('sheetShade').addEventListener('click', closeSheet);
  $('rulesItem').addEventListener('click', function () { toast('Выбор приложений появится в следующем обновлении'); });
  bindProfile();
  bindUpdate();
  document.addEventListener('keydown', trapTab);
  document.querySelectorAll('#bottomBar button').forEach(function (b) {
    b.addEventListener('click', function () { switchTab(b.getAttribute('data-tab')); });
  });
  document.querySelectorAll('input.switch[data-flag]').forEach(function (el) {
    el.addEventListener('change', function () { onSwitch(el); });
  });
  document.addEventListener('click', function (ev) {
    var el = ev.target.closest && ev.target.closest('[data-sheet],[data-legal],[data-open],[data-screen],[data-close-screen]');
    if (!el) return;
    if (el.hasAttribute('data-open')) { ev.preventDefault(); openHttps(el.getAttribute('data-open')); }
    else if (el.hasAttribute('data-sheet')) openSheet(el.getAttribute('data-sheet'));
    else if (el.hasAttribute('data-legal')) openLegal(el.getAttribute('data-legal'));
    else if (el.hasAttribute('data-screen')) openScreen(el.getAttribute('data-screen'));
    else if (el.hasAttribute('data-close-screen')) closeScreen(el.getAttribute('data-close-screen'));
  });
}

function boot() {
  renderNews();
  $('versionFoot').textContent = 'Версия ' + str(OV.version()).replace(/\s*\([^)]*\)\s*$/, '');
  if (!OV.hasSession()) { showLogin(); return; }
  takeCache();
  showTabs();
  loadAll().then(function (ok) {
    if (!OV.hasSession()) return;
    if (ok) drawAll();
    if (S.account && flag('autoConnect', false) && readState().state === 'off') connect();
  });
}

bind();
startUpdates();
boot();
