// The support chat (a new ticket, a reply from the team arriving, replying in the open ticket, the topic
// chips), both legal pages (and a hostile one, parsed without running anything) and the news tab,
// against the real program and the devstack.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const w = require('./lib/world');
const { waitText, waitVisible, waitHidden, keepDesktopOut, signIn } = require('./lib/page');

const EMAIL = 'a@example.test';
const PASSWORD = 'support-user-pw1';
const GREETING = 'Здравствуйте! Это служба заботы Orvane. Опишите проблему — ответ придёт сюда и на сайте в разделе «Поддержка». Отвечаем в рабочее время.';

test('support chat, legal pages and news', async (t) => {
  const { dev, app, browser } = await w.worldWithUser(t, { email: EMAIL, password: PASSWORD });
  const { page, calls, errors } = await w.openPage(browser, app);
  await keepDesktopOut(page);
  const requests = async () => (await w.devRequest(dev, 'GET', '/__devstack/requests')).data.requests;
  const fault = (f) => w.devRequest(dev, 'POST', '/__devstack/faults', f);
  const bubbles = async () => page.locator('#supportBody .bubble .bubble-text').allTextContents();

  await signIn(page, EMAIL, PASSWORD);
  await page.click('#bottomBar [data-tab=profile]');

  let ticket = '';
  await t.test('the first message opens a ticket; the team\'s answer shows when the chat is opened again', async () => {
    await page.click('[data-screen=support]');
    await waitVisible(page, '#support');
    await waitText(page, '#supportBody .bubble-text', GREETING);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'supportInput');

    await page.click('#supportSend');
    await waitText(page, '#toast', 'Напишите сообщение');
    await page.click('[data-chip=vpn]');
    assert.equal(await page.inputValue('#supportInput'), 'Не работает VPN: ');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'supportInput');
    await page.type('#supportInput', 'Германия не открывается');
    await page.press('#supportInput', 'Enter');
    await waitText(page, '#toast', 'Сообщение отправлено');
    assert.equal(await page.inputValue('#supportInput'), '');
    await waitText(page, '#supportBody .bubble.mine .bubble-text', 'Не работает VPN: Германия не открывается');
    // Without an open ticket the message went to the public form, with the address's name part ("a", padded).
    const open = (await requests()).filter((q) => q.method === 'POST' && q.target === '/api/support');
    assert.deepEqual(open.map((q) => q.body), [{ name: 'a_', email: EMAIL, message: 'Не работает VPN: Германия не открывается' }]);

    const cookie = await w.webSession(dev, EMAIL, PASSWORD);
    const list = await w.devRequest(dev, 'GET', '/api/user/support', undefined, cookie);
    ticket = list.data.items[0].ticketId;
    await w.devRequest(dev, 'POST', '/__devstack/support/' + ticket + '/answer', { message: 'Проверьте https://help.orvane.test/vpn, пожалуйста.' });

    await page.keyboard.press('Escape');
    await waitHidden(page, '#support');
    await page.click('[data-screen=support]');
    await waitText(page, '#supportBody .bubble.staff .bubble-text', 'Проверьте https://help.orvane.test/vpn, пожалуйста.');
    const link = page.locator('#supportBody .bubble.staff a[data-open]');
    assert.equal(await link.getAttribute('data-open'), 'https://help.orvane.test/vpn');
    await link.click();
    await w.until(() => w.callsOf(calls, 'open').length === 1, 'the link opened');
    assert.deepEqual(w.callsOf(calls, 'open')[0].args, ['https://help.orvane.test/vpn']);
    assert.match(await page.textContent('#supportBody .bubble.staff >> nth=1 >> .bubble-time'), /^\d{1,2} .+ \d{2}:\d{2}$/, 'day, month and time');
  });

  await t.test('the next message is a reply in the open ticket; a closed ticket starts a new one', async () => {
    await page.fill('#supportInput', 'Спасибо, заработало');
    await page.click('#supportSend');
    await waitText(page, '#supportBody .bubble.mine .bubble-text', 'Спасибо, заработало');
    const reply = (await requests()).filter((q) => q.target === '/api/user/support/' + encodeURIComponent(ticket) + '/reply');
    assert.deepEqual(reply.map((q) => q.body), [{ message: 'Спасибо, заработало' }]);
    assert.deepEqual((await bubbles()).slice(1).length, 3);

    await w.devRequest(dev, 'POST', '/__devstack/support/' + ticket + '/answer', { message: 'Рады помочь', status: 'resolved' });
    await page.keyboard.press('Escape');
    await page.click('[data-screen=support]');
    await waitText(page, '#supportBody .bubble-text', GREETING);
    assert.deepEqual(await bubbles(), [GREETING], 'a resolved ticket is not shown');
  });

  await t.test('a failed send keeps the text and says why', async () => {
    await fault({ path: '/api/support', status: 429, count: 1, body: '{"error":"too_many_requests"}' });
    await page.fill('#supportInput', 'Ещё вопрос');
    await page.click('#supportSend');
    await waitText(page, '#toast', 'Слишком часто. Попробуйте через минуту');
    assert.equal(await page.inputValue('#supportInput'), 'Ещё вопрос');
  });

  await t.test('the topic chips add their information bubbles', async () => {
    await page.click('[data-chip=pay]');
    await waitText(page, '#supportBody .bubble.info .bubble-text',
      'Онлайн-оплата через ЮKassa скоро будет подключена. Пока продлить подписку или изменить количество устройств можно через службу заботы — напишите нам.');
    await page.click('[data-chip=device]');
    const info = await page.locator('#supportBody .bubble.info >> nth=1').textContent();
    assert.match(info, /VLESS/);
    assert.ok(info.includes(dev.info.service), 'the service site is named: ' + info);
    await page.click('#support [data-close-screen=support]');
    await waitHidden(page, '#support');
  });

  await t.test('the terms: numbered headings, edition, bullets, nothing of the site\'s frame', async () => {
    await page.click('[data-legal=terms]');
    await waitText(page, '#sheetTitle', 'Пользовательское соглашение');
    await waitText(page, '#sheetSub', 'Публичная оферта');
    await waitVisible(page, '#sheetBody .legal');
    const heads = await page.locator('#sheetBody .legal-head').allTextContents();
    assert.deepEqual(heads, ['01. Общие положения', '02. Предмет соглашения', '03. Оплата', 'Контакты']);
    assert.equal(await page.textContent('#sheetBody .legal-edition'), 'Редакция от 30 сентября 2026 г.');
    const paras = await page.locator('#sheetBody .legal-p').allTextContents();
    assert.ok(paras.includes('• Подписка оформляется на выбранный срок.'), paras.join('|'));
    const all = await page.textContent('#sheetBody');
    for (const gone of ['На главную', '© Orvane', 'window.x', 'font-family']) assert.ok(!all.includes(gone), gone);
    await page.keyboard.press('Escape');

    await page.click('[data-legal=privacy]');
    await waitText(page, '#sheetTitle', 'Конфиденциальность');
    await waitText(page, '#sheetSub', 'Политика обработки данных');
    await waitText(page, '#sheetBody .legal-head >> nth=0', '01. Какие данные мы храним');
    await page.keyboard.press('Escape');
  });

  await t.test('a hostile legal page runs nothing and leaves only text and https links', async () => {
    const html = '<html><body><main><h2>12. Опасный раздел</h2>' +
      '<p onclick="window.__pwned=1">Текст <b>жирный</b> <img src="https://evil.test/x.png" onerror="window.__pwned=2"></p>' +
      '<p><a href="javascript:window.__pwned=3">нажми</a> и https://docs.orvane.test/a.</p>' +
      '<script>window.__pwned=4</script><iframe srcdoc="<script>parent.__pwned=5</script>"></iframe>' +
      '<li>&lt;script&gt;не код&lt;/script&gt;</li></main></body></html>';
    await fault({ path: '/terms', status: 200, count: 1, body: html, contentType: 'text/html; charset=utf-8' });
    await page.click('[data-legal=terms]');
    await waitVisible(page, '#sheetBody .legal');
    await page.waitForTimeout(300);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(await page.locator('#sheetBody .legal-head').allTextContents(), ['12. Опасный раздел']);
    const paras = await page.locator('#sheetBody .legal-p').allTextContents();
    assert.deepEqual(paras, ['Текст жирный', 'нажми и https://docs.orvane.test/a.', '• <script>не код</script>']);
    assert.equal(await page.locator('#sheetBody img, #sheetBody script, #sheetBody iframe, #sheetBody b, #sheetBody [onclick]').count(), 0);
    const links = page.locator('#sheetBody a');
    assert.equal(await links.count(), 1);
    assert.equal(await links.first().getAttribute('data-open'), 'https://docs.orvane.test/a');
    assert.equal(await links.first().getAttribute('href'), '#');
    await page.keyboard.press('Escape');
  });

  await t.test('a legal page that fails or holds nothing', async () => {
    const cases = [
      { f: { path: '/privacy', status: 502, count: 1 }, text: 'Не удалось загрузить документ. Проверьте интернет.' },
      { f: { path: '/privacy', status: 200, count: 1, body: '', contentType: 'text/html' }, text: 'Не удалось загрузить документ. Проверьте интернет.' },
      { f: { path: '/privacy', status: 200, count: 1, body: '<main><h1>Только заголовок</h1><p><a href="/">На главную</a></p></main>', contentType: 'text/html' }, text: 'Документ пуст' }
    ];
    for (const c of cases) {
      await fault(c.f);
      await page.click('[data-legal=privacy]');
      await waitText(page, '#sheetBody .empty', c.text);
      await page.keyboard.press('Escape');
      await waitHidden(page, '#sheet');
    }
  });

  await t.test('the news: three entries, the site address as a link', async () => {
    await page.click('#bottomBar [data-tab=news]');
    await waitVisible(page, '#t-news');
    const entries = page.locator('#newsList .news');
    assert.equal(await entries.count(), 3);
    for (let i = 0; i < 3; i++) {
      assert.equal(await entries.nth(i).locator('.pill').textContent(), 'Новости');
      assert.equal(await entries.nth(i).locator('.news-meta .row-sub').textContent(), '30 сентября 2026');
    }
    assert.equal(await entries.nth(1).locator('.news-text').textContent(),
      'Соединение с сервером Orvane шифруется и выглядит как обычный защищённый трафик.');
    assert.equal(await entries.nth(2).locator('.news-text').textContent(),
      'В разделе «Настройки» можно пустить российские сайты напрямую, включить Kill Switch и защищённый DNS.');
    assert.equal(await entries.nth(0).locator('a').getAttribute('data-open'), dev.info.service);
    assert.deepEqual(errors, []);
  });
});
