#include "orvane/selftest/selftest.h"

#include "orvane/app_log.h"

namespace orvane::selftest {

std::string descProxy(const ProxyBackup& p) {
  return formatLog("включён=%d сервер=%q исключения=%q PAC=%q", {p.Enable, p.Server, p.Override, p.PAC});
}

bool sameProxy(const ProxyBackup& a, const ProxyBackup& b) {
  return a.Enable == b.Enable && a.Server == b.Server && a.Override == b.Override && a.PAC == b.PAC;
}

void Report::pass(const std::string& name) {
  lines_.push_back("ПРОЙДЕНО  " + name);
  ++passes_;
}

void Report::fail(const std::string& name, const std::string& detail) {
  lines_.push_back("ОШИБКА    " + name + " — " + detail);
  ++failures_;
}

std::string Report::text() const {
  std::string out;
  for (const auto& l : lines_) out += l + "\r\n";
  return out;
}

std::string summary(int passes, int failures) {
  return "Самопроверка Orvane завершена.\n\nПройдено: " + std::to_string(passes) + ", ошибок: " +
         std::to_string(failures) + "\n\nОтчёт: orvane-selftest.txt рядом с программой.";
}

}  // namespace orvane::selftest
