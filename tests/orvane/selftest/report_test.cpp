// The report's words: the settings as the report prints them and the result lines' exact form.
#include <gtest/gtest.h>

#include "orvane/selftest/selftest.h"

namespace orvane::selftest {
namespace {

TEST(SelftestReport, DescribesSettingsWithQuotedTexts) {
  struct Case {
    ProxyBackup p;
    const char* want;
  } cases[] = {
      {{}, "включён=0 сервер=\"\" исключения=\"\" PAC=\"\""},
      {{1, "127.0.0.1:10809", "<local>", "", {}}, "включён=1 сервер=\"127.0.0.1:10809\" исключения=\"<local>\" PAC=\"\""},
      // A value that could pass for the next field stays inside its quotes.
      {{0, "a\" PAC=\"x", "b\\c", "http://w/p.pac", {}},
       "включён=0 сервер=\"a\\\" PAC=\\\"x\" исключения=\"b\\\\c\" PAC=\"http://w/p.pac\""},
  };
  for (const auto& c : cases) EXPECT_EQ(descProxy(c.p), c.want);
}

TEST(SelftestReport, CountsAndFormsResultLines) {
  Report r;
  r.line("Исходные настройки прокси: x");
  r.check(true, "1. a", "unused");
  r.check(false, "1. b", "что увидели");
  r.line("");
  EXPECT_EQ(r.passes(), 1);
  EXPECT_EQ(r.failures(), 1);
  EXPECT_EQ(r.text(), "Исходные настройки прокси: x\r\nПРОЙДЕНО  1. a\r\nОШИБКА    1. b — что увидели\r\n\r\n");
}

}  // namespace
}  // namespace orvane::selftest
