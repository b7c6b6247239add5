// Legal pages of the service stand-in.
#include "legal_pages.h"

namespace devstack {
namespace {

// Both arguments go into the HTML as they are, so sections must be finished markup and title must
// hold no special characters. The title appears twice, in the head and as the h1. The revision
// line is shared, so changing it changes both pages.
std::string page(const std::string& title, const std::string& sections) {
  return "<!doctype html><html lang=\"ru\"><head><meta charset=\"utf-8\"><title>" + title +
         "</title><style>body{font-family:sans-serif}</style><script>window.x=1</script></head><body>"
         "<header><a href=\"/\">На главную</a></header><nav><a href=\"/\">На главную</a></nav><main><h1>" +
         title + "</h1><p>Редакция от 30 сентября 2026 г.</p>" + sections +
         "</main><footer><p>© Orvane</p></footer></body></html>";
}

}  // namespace

std::string termsPage() {
  // Payment is headed by an h3 and the other sections by an h2, so splitting the text at h2 alone
  // leaves payment inside section 2.
  return page("Пользовательское соглашение",
              "<h2>1. Общие положения</h2><p>Настоящее соглашение регулирует использование сервиса Orvane.</p>"
              "<h2>2. Предмет соглашения</h2><p>Сервис предоставляет доступ к VPN по подписке.</p>"
              "<ul><li>Подписка оформляется на выбранный срок.</li><li>Число устройств зависит от тарифа.</li></ul>"
              "<h3>3. Оплата</h3><p>Оплата производится в рублях.</p>"
              "<h2>Контакты</h2><p>Служба заботы отвечает в рабочее время.</p>");
}

std::string privacyPage() {
  // Only the title and sections differ from the terms page.
  return page("Политика конфиденциальности",
              "<h2>1. Какие данные мы храним</h2><p>Адрес электронной почты и список устройств.</p>"
              "<h2>2. Чего мы не храним</h2><ul><li>Историю посещённых сайтов.</li><li>Содержимое трафика.</li></ul>"
              "<h2>3. Удаление данных</h2><p>Напишите в службу заботы, чтобы удалить аккаунт.</p>");
}

}  // namespace devstack
