// The profile tab against the real program and the devstack: the subscription and code cards, renewal
// with each plan and device count, paying (status, creation, the confirmation address, the pending
// payment settled as paid or cancelled), the static sheets, code activation and the invitation.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const w = require('./lib/world');
const { waitText, waitVisible, waitHidden, stored, plain, waitPlain, keepDesktopOut, signIn } = require('./lib/page');

const EMAIL = 'payer@example.test';
const PASSWORD = 'payer-password-1';

// The devstack's plans: id, label, months, price; m6 is marked popular; an extra device costs 33 a month.
const PLANS = { m1: [1, 199], m3: [3, 499], m6: [6, 899], m12: [12, 1590] };
const total = (id, devices) => PLANS[id][1] + (devices - 1) * 33 * PLANS[id][0];
const rub = (n) => String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ' ') + ' ₽';

test('profile, renewal and payment, static sheets, activation code and invitation', async (t) => {
  const { dev, made, app, browser } = await w.worldWithUser(t, {
    email: EMAIL, password: PASSWORD, deviceLimit: 2, plan: 'm3',
    referral: {
      invited: 3, paidCount: 2, rewardDays: 10,
      paid: [{ ovCode: 'OV-AAAA1111', registeredAt: 1790726400, rewardDays: 10 },
        { ovCode: 'OV-BBBB2222', registeredAt: 1790812800, rewardDays: 0 }],
      unpaid: [{ ovCode: 'OV-CCCC3333', registeredAt: 1790899200 }]
    }
  });
  const userId = made.data.userId;
  const shortCode = userId.slice(4, 12).toUpperCase();
  const { page, calls, errors } = await w.openPage(browser, app);
  await keepDesktopOut(page);
  const requests = async () => (await w.devRequest(dev, 'GET', '/__devstack/requests')).data.requests;
  const fault = (f) => w.devRequest(dev, 'POST', '/__devstack/faults', f);
  const clearFaults = () => w.devRequest(dev, 'DELETE', '/__devstack/faults');
  const opened = () => w.callsOf(calls, 'open').map((c) => c.args[0]);
  const focusWindow = () => page.evaluate(() => window.dispatchEvent(new Event('focus')));

  await signIn(page, EMAIL, PASSWORD);

  await t.test('the profile tab: subscription card, connection code, group and support items', async () => {
    await page.click('#bottomBar [data-tab=profile]');
    await waitText(page, '#profileSubs .row-sub', '0/2 устр. · ' + EMAIL);
    await waitText(page, '#profileSubs .badge', 'АКТИВЕН');
    await waitText(page, '#profileSubs .avatar', 'P');
    await waitText(page, '#profileSubs .subs-name', 'PRO');
    await waitText(page, '#profileSubs .period-line .row-title', 'Осталось 30 дн.');
    await waitText(page, '#myCode', shortCode);
    await page.click('#copyCode');
    await waitText(page, '#toast', 'Код скопирован');
    assert.deepEqual(w.callsOf(calls, 'copy').pop().args, [shortCode]);

    await page.click('#groupItem');
    await waitText(page, '#toast', 'Группа Telegram Orvane скоро откроется');
    await waitText(page, '#groupSub', 'Ссылка появится в ближайшее время');
    await page.click('#supportChatItem');
    await w.until(() => opened().length === 1, 'the support chat address opened');
    assert.equal(opened()[0], 'https://t.me/orvane_support');
  });

  await t.test('renewal: the popular plan first, each plan and device count priced', async () => {
    await page.click('#profileSubs [data-sheet=renew]');
    await waitText(page, '#sheetTitle', 'Продление');
    await waitText(page, '#sheetSub', 'Тарифы Orvane');
    await waitText(page, '#renewDevices', '2'); // the entitlement's device limit
    const big = '#sheetBody .plan.big';
    await waitText(page, big + ' .plan-label', '6 месяцев');
    assert.equal(await page.getAttribute(big, 'aria-pressed'), 'true');
    await waitPlain(page, big + ' .row-sub >> nth=0', 'Оптимальный выбор · экономия 295 ₽'); // 199 × 6 − 899
    await waitPlain(page, big + ' .row-sub >> nth=1', '183 ₽/мес за выбранные устройства'); // 1097 / 6
    await waitPlain(page, '#sheetFoot .row-sub.center', 'Цены — с сервера Orvane: актуальная тарифная сетка.');

    await page.click('[data-renew=minus]');
    await waitText(page, '#renewDevices', '1');
    assert.equal(await page.isDisabled('[data-renew=minus]'), true, 'never below the service minimum of 1');
    for (const id of ['m1', 'm3', 'm6', 'm12']) {
      await page.click('#sheetBody [data-plan=' + id + ']');
      for (let d = 1; d <= 5; d++) {
        await waitText(page, '#renewDevices', String(d));
        await waitPlain(page, '#payTotal', rub(total(id, d)));
        if (id !== 'm6') await waitPlain(page, '#sheetBody [data-plan=' + id + '] .plan-total', rub(total(id, d)));
        if (d < 5) await page.click('[data-renew=plus]');
      }
      assert.equal(await page.isDisabled('[data-renew=plus]'), true, 'never above the service maximum of 5');
      for (let d = 5; d > 1; d--) await page.click('[data-renew=minus]');
    }
  });

  await t.test('paying: the quote is toasted, the provider page opens, the id is kept until paid', async () => {
    await page.click('#sheetBody [data-plan=m3]');
    await page.click('[data-renew=plus]');
    await waitPlain(page, '#payTotal', rub(total('m3', 2)));
    await page.click('#payBtn');
    await waitPlain(page, '#toast', 'К оплате: 598 ₽ · тестовый платёж');
    await w.until(() => opened().length === 2, 'the confirmation page opened');
    const url = opened()[1];
    const id = await stored(page, 'payment:' + userId);
    assert.match(id, /^[0-9a-f-]{36}$/);
    assert.equal(url, 'https://pay.orvane.test/checkout/' + id);

    // Not settled yet: the check on focus keeps the id.
    await w.devRequest(dev, 'DELETE', '/__devstack/requests');
    await focusWindow();
    await w.until(async () => (await requests()).some((q) => q.target === '/api/user/payment/' + id), 'the payment check');
    assert.equal(await stored(page, 'payment:' + userId), id);

    await w.devRequest(dev, 'POST', '/__devstack/payments/' + id, { status: 'succeeded' });
    await page.keyboard.press('Escape');
    await focusWindow();
    await waitText(page, '#toast', 'Оплата получена. Подписка обновлена.');
    assert.equal(await stored(page, 'payment:' + userId), '');
    await waitText(page, '#profileSubs .row-sub', '0/2 устр. · ' + EMAIL);
    await waitText(page, '#profileSubs .period-line .row-title', 'Осталось 120 дн.'); // 30 + 3 months
  });

  await t.test('a payment cancelled at the provider is forgotten with a toast', async () => {
    await page.click('#profileSubs [data-sheet=renew]');
    await waitVisible(page, '#payBtn');
    await page.click('#payBtn');
    await w.until(() => opened().length === 3, 'the second confirmation page');
    const id = await stored(page, 'payment:' + userId);
    await w.devRequest(dev, 'POST', '/__devstack/payments/' + id, { status: 'canceled' });
    await focusWindow();
    await waitText(page, '#toast', 'Платёж отменён. Можно попробовать снова.');
    assert.equal(await stored(page, 'payment:' + userId), '');
  });

  await t.test('only an https page on the provider\'s domains opens', async () => {
    const cases = [
      { url: 'http://pay.orvane.test/checkout/x', opens: false },
      { url: 'https://pay.orvane.test.evil.test/checkout/x', opens: false },
      { url: 'https://evilpay.orvane.test/checkout/x', opens: false },
      { url: 'https://pay.orvane.test@evil.test/checkout/x', opens: false },
      { url: 'javascript:alert(1)', opens: false },
      { url: 'https://secure.kassa.orvane.test/checkout/x', opens: true }
    ];
    for (const c of cases) {
      await clearFaults();
      await fault({ path: '/api/user/payment/create', status: 201, count: 1,
        body: JSON.stringify({ paymentId: '0f0f0f0f-0000-4000-8000-000000000001', confirmationUrl: c.url, quote: { total: 5 } }) });
      const before = opened().length;
      await page.click('#payBtn');
      if (c.opens) {
        await w.until(() => opened().length === before + 1, 'opening ' + c.url);
        assert.equal(opened().pop(), c.url);
      } else {
        await waitText(page, '#toast', 'Не удалось создать платёж. Попробуйте снова.');
        assert.equal(opened().length, before, c.url + ' must not open');
      }
      await w.until(async () => !(await page.isDisabled('#payBtn')), 'the pay button back');
    }
    await OVset(page, 'payment:' + userId, '');
  });

  await t.test('the service\'s refusals: shop not ready, status unknown, signed out', async () => {
    const cases = [
      { f: { path: '/api/user/payment/status', status: 200, body: '{"enabled":false,"mode":"test"}' },
        text: 'ЮKassa проверяет подключение магазина Orvane. Приём платежей пока недоступен.' },
      { f: { path: '/api/user/payment/status', status: 502 }, text: 'Не удалось проверить оплату. Попробуйте снова.' },
      { f: { path: '/api/user/payment/create', status: 401, body: '{"error":"unauthorized"}' }, text: 'Войдите в аккаунт для оплаты.' },
      { f: { path: '/api/user/payment/create', status: 400, body: '{"error":"invalid_plan"}' }, text: 'Не удалось создать платёж. Попробуйте снова.' }
    ];
    for (const c of cases) {
      await clearFaults();
      await fault(Object.assign({ count: 1 }, c.f));
      await page.click('#payBtn');
      await waitText(page, '#toast', c.text);
      await w.until(async () => !(await page.isDisabled('#payBtn')), 'the pay button back');
    }
    await clearFaults();
    await page.keyboard.press('Escape');
    await waitHidden(page, '#sheet');
  });

  await t.test('a stored payment id that is not 36 characters is never asked about', async () => {
    await OVset(page, 'payment:' + userId, '0f0f0f0f-0000-4000-8000-00000000000'); // 35
    await w.devRequest(dev, 'DELETE', '/__devstack/requests');
    await focusWindow();
    await page.click('#bottomBar [data-tab=vpn]');
    await w.until(async () => (await requests()).some((q) => q.target === '/api/user/account'), 'the tab refresh');
    assert.equal((await requests()).filter((q) => q.target.startsWith('/api/user/payment/')).length, 0);
    await OVset(page, 'payment:' + userId, '');
  });

  await t.test('the device row shows the count that is priced and paid, even when the service allows more', async () => {
    await w.devRequest(dev, 'POST', '/__devstack/users', { email: EMAIL, deviceLimit: 7 });
    await fault({ path: '/api/user/plans', status: 200, body: JSON.stringify({
      plans: [{ id: 'm1', label: '1 месяц', months: 1, price: 199, popular: false },
        { id: 'm3', label: '3 месяца', months: 3, price: 500, popular: false }],
      deviceMin: 1, deviceMax: 8 }) });
    await page.click('#bottomBar [data-tab=profile]');
    await waitText(page, '#profileSubs .row-sub', '0/7 устр. · ' + EMAIL);
    // The tab's refresh may overtake an earlier one: wait for the plans it brings.
    await w.until(() => page.evaluate(() => !!S.plans && S.plans.deviceMax === 8), 'the plans allowing 8 devices');
    await page.click('#profileSubs [data-sheet=renew]');
    // No plan marked popular: the last one is the large one. No extraDevicePrice: 33 a month.
    await waitText(page, '#sheetBody .plan.big .plan-label', '3 месяца');
    await waitText(page, '#renewDevices', '5');
    assert.equal(await page.isDisabled('[data-renew=plus]'), true);
    await page.click('[data-renew=minus]');
    await page.click('[data-renew=minus]');
    await waitText(page, '#renewDevices', '3');
    await waitPlain(page, '#payTotal', '698 ₽'); // 500 + 2 × 33 × 3
    await page.click('[data-renew=plus]');
    await page.click('[data-renew=plus]');
    await waitText(page, '#renewDevices', '5');
    await clearFaults();
    await page.click('#payBtn');
    // The service prices the payment from the devices it was sent: 5, as shown (m3 at the devstack's 499).
    await waitPlain(page, '#toast', 'К оплате: ' + rub(total('m3', 5)) + ' · тестовый платёж');
    const create = (await requests()).filter((q) => q.target === '/api/user/payment/create').pop();
    assert.deepEqual(create.body, { planId: 'm3', devices: 5, autoRenew: false });
    await page.keyboard.press('Escape');
    await OVset(page, 'payment:' + userId, '');
  });

  await t.test('the static sheets and the activation code', async () => {
    await page.click('[data-sheet=payments]');
    await waitText(page, '#sheetTitle', 'Оплата');
    await waitText(page, '#sheetSub', 'Система быстрых платежей');
    await waitText(page, '#sheetBody .row-title >> nth=0', 'Способ оплаты не привязан');
    assert.equal(await page.isDisabled('#sheetBody input.switch'), true);
    assert.equal(await page.isDisabled('#sheetBody button:has-text("⇄ СМЕНИТЬ БАНК")'), true);
    await page.keyboard.press('Escape');
    await waitHidden(page, '#sheet');

    await page.click('[data-sheet=history]');
    await waitText(page, '#sheetTitle', 'История операций');
    await waitText(page, '#sheetBody .empty', 'Операций пока нет. Здесь появятся оплаты подписки.');
    await waitText(page, '#sheetBody .stats2 span >> nth=1', 'Потрачено: 0 ₽');
    await page.click('#sheetShade', { position: { x: 10, y: 10 } });
    await waitHidden(page, '#sheet');

    await page.click('#t-profile [data-sheet=code]');
    await waitText(page, '#sheetTitle', 'Активировать код');
    const before = w.callsOf(calls, 'api').length;
    await page.click('#sheetBody button[type=submit]');
    await waitText(page, '#toast', 'Введите код');
    await page.fill('#promoCode', 'X'.repeat(50));
    assert.equal((await page.inputValue('#promoCode')).length, 40);
    await page.press('#promoCode', 'Enter');
    await waitText(page, '#toast', 'Код не найден. Коды активации выдаёт служба заботы Orvane.');
    assert.equal(w.callsOf(calls, 'api').length, before, 'the service is not asked');
    await page.keyboard.press('Escape');
  });

  await t.test('the invitation: code and link, copy, four share addresses, the statistics', async () => {
    await page.click('#t-profile [data-sheet=invite]');
    await waitText(page, '#sheetTitle', '🎁 VPN бесплатно');
    await waitText(page, '#sheetSub', 'До 60 дней доступа в подарок');
    const link = dev.info.service + '/?ref=OV-' + shortCode;
    await waitText(page, '#refLink', link);
    await page.click('#copyRef');
    await waitText(page, '#toast', 'Ссылка скопирована');
    assert.deepEqual(w.callsOf(calls, 'copy').pop().args, [link]);

    const msg = 'Пользуюсь Orvane — быстрый и надёжный VPN. Регистрируйся по моей ссылке:';
    const q = encodeURIComponent;
    const want = {
      telegram: 'https://t.me/share/url?url=' + q(link) + '&text=' + q(msg),
      whatsapp: 'https://wa.me/?text=' + q(msg + ' ' + link),
      vk: 'https://vk.com/share.php?url=' + q(link) + '&title=' + q(msg),
      ok: 'https://connect.ok.ru/offer?url=' + q(link)
    };
    for (const net of Object.keys(want)) {
      const before = opened().length;
      await page.click('[data-share=' + net + ']');
      await w.until(() => opened().length === before + 1, 'sharing to ' + net);
      assert.equal(opened().pop(), want[net]);
    }

    await waitText(page, '#refStats .stats3 div:nth-child(1) b', '3');
    await waitText(page, '#refStats .stats3 div:nth-child(2) b', '2');
    await waitText(page, '#refStats .stats3 div:nth-child(3) b', '10');
    const rows = (await page.locator('#refStats .invitees li').allTextContents()).map(plain);
    assert.equal(rows.length, 3);
    assert.match(rows[0], /^OV-AAAA1111 · \d\d\.\d\d\.\d\d ?оплатил · \+10 дн\. выдано$/);
    assert.match(rows[1], /^OV-BBBB2222 · \d\d\.\d\d\.\d\d ?оплатил · день скоро$/);
    assert.match(rows[2], /^OV-CCCC3333 · \d\d\.\d\d\.\d\d ?не оплатил$/);
    await page.keyboard.press('Escape');
  });

  await t.test('the invitation\'s statistics: nobody yet, and a failed load', async () => {
    await w.devRequest(dev, 'POST', '/__devstack/users', { email: EMAIL,
      referral: { invited: 0, paidCount: 0, rewardDays: 0, paid: [], unpaid: [] } });
    await page.click('#t-profile [data-sheet=invite]');
    await waitText(page, '#refStats .empty', 'Пока никого. Отправьте ссылку другу!');
    await page.keyboard.press('Escape');
    await fault({ path: '/api/referral/me', status: 500, count: 1 });
    await page.click('#bottomBar [data-tab=vpn]');
    await page.click('#t-vpn [data-sheet=invite]');
    await waitText(page, '#refStats .row-sub', 'Не удалось загрузить. Попробуйте позже.');
    await page.keyboard.press('Escape');
    assert.deepEqual(errors, []);
  });
});

function OVset(page, key, value) { return page.evaluate(([k, v]) => OV.set(k, v), [key, value]); }
