#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#endif

#include <gtest/gtest.h>

#include "dns.h"

namespace ovawg {
namespace {

using orvane::wg::Bytes;

TEST(OvawgDns, QueryHasTheNameAsLabels) {
  auto q = DnsQuery("check.orvane.test.", 0xbeef);
  ASSERT_TRUE(q);
  const Bytes want = {0xbe, 0xef, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 5, 'c', 'h', 'e', 'c', 'k', 6, 'o', 'r', 'v',
                      'a',  'n',  'e', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
  EXPECT_EQ(*q, want);
  for (const std::string& bad : {std::string(), std::string("a..b"), std::string(".a"), std::string(64, 'x')})
    EXPECT_FALSE(DnsQuery(bad, 1)) << bad;
}

TEST(OvawgDns, AnswerGivesTheFirstARecordAndRefusesTheRest) {
  const Bytes query = *DnsQuery("web.test", 7);
  auto answer = [&](Bytes flags, Bytes records, int count) {
    Bytes r = {0, 7};
    r.insert(r.end(), flags.begin(), flags.end());
    r.insert(r.end(), {0, 1, 0, std::uint8_t(count), 0, 0, 0, 0});
    r.insert(r.end(), query.begin() + 12, query.end());
    r.insert(r.end(), records.begin(), records.end());
    return r;
  };
  const Bytes cname = {0xc0, 0x0c, 0, 5, 0, 1, 0, 0, 0, 60, 0, 2, 0xc0, 0x0c};
  const Bytes a = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 9, 2, 1};
  Bytes both = cname;
  both.insert(both.end(), a.begin(), a.end());
  EXPECT_EQ(DnsAnswer(answer({0x81, 0x80}, both, 2), 7), inet_addr("10.9.2.1"));

  struct Case {
    const char* what;
    Bytes reply;
    std::uint16_t id;
  };
  Bytes cut = answer({0x81, 0x80}, a, 1);
  cut.pop_back();
  const std::vector<Case> refused = {
      {"other id", answer({0x81, 0x80}, a, 1), 8},
      {"no such name", answer({0x81, 0x83}, {}, 0), 7},
      {"a query, not an answer", answer({0x01, 0x00}, a, 1), 7},
      {"only a CNAME", answer({0x81, 0x80}, cname, 1), 7},
      {"record cut short", cut, 7},
      {"more records announced than sent", answer({0x81, 0x80}, cname, 3), 7},
      {"header only", Bytes(11, 0), 7},
  };
  for (const auto& c : refused) EXPECT_FALSE(DnsAnswer(c.reply, c.id)) << c.what;
}

}  // namespace
}  // namespace ovawg
