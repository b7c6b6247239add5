#include <gtest/gtest.h>

#include "config.h"

namespace ovawg {
namespace {

const std::string kPriv(64, 'a');
const std::string kPub = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The text the application writes, in its order.
std::string AppText() {
  return "private_key=" + kPriv + "\njc=4\njmin=40\njmax=70\ns1=52\ns2=87\nh1=1127571208\nh2=2042817406\n"
         "h3=381941734\nh4=3495027563\npublic_key=" + kPub + "\nendpoint=127.0.0.66:443\n"
         "persistent_keepalive_interval=25\nallowed_ip=0.0.0.0/0\n";
}

TEST(OvawgConfig, ReadsTheApplicationsText) {
  auto parsed = ParseConfig(AppText());
  ASSERT_TRUE(std::holds_alternative<Config>(parsed)) << std::get<std::string>(parsed);
  const auto& c = std::get<Config>(parsed);
  EXPECT_EQ(c.privateKey[0], 0xaa);
  EXPECT_EQ(c.publicKey[1], 0x23);
  EXPECT_EQ(c.endpointAddr, *ParseIpv4("127.0.0.66"));
  EXPECT_EQ(c.endpointPort, 443);
  EXPECT_EQ(c.keepalive, 25);
  EXPECT_EQ(c.allowedIps, std::vector<std::string>{"0.0.0.0/0"});
  EXPECT_EQ(c.obf.jc, 4u);
  EXPECT_EQ(c.obf.jmax, 70u);
  EXPECT_EQ(c.obf.s2, 87u);
  EXPECT_EQ(c.obf.h4, 3495027563u);
  EXPECT_EQ(c.presharedKey, orvane::wg::Key32{});
}

TEST(OvawgConfig, RefusesWhatItWouldMisread) {
  auto replace = [](std::string from, std::string to) {
    std::string t = AppText();
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  struct Case {
    const char* what;
    std::string text;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"no final line feed", AppText().substr(0, AppText().size() - 1), "line feed"},
      {"unknown key", AppText() + "dns=1.1.1.1\n", "line 15: unknown key dns"},
      {"repeated key", AppText() + "jc=4\n", "line 15: jc repeated"},
      {"short key", replace("public_key=" + kPub, "public_key=abcd"), "line 11: bad value"},
      {"name as endpoint", replace("127.0.0.66:443", "example.com:443"), "line 12: bad value"},
      {"port zero", replace("127.0.0.66:443", "127.0.0.66:0"), "line 12: bad value"},
      {"leading zero", replace("jc=4", "jc=04"), "line 2: bad value"},
      {"header beyond 32 bits", replace("h1=1127571208", "h1=4294967296"), "line 7: bad value"},
      {"no prefix length", replace("0.0.0.0/0", "0.0.0.0"), "line 14: bad value"},
      {"equal headers", replace("h2=2042817406", "h2=1127571208"), "h1..h4 must differ"},
      {"missing endpoint", replace("endpoint=127.0.0.66:443\n", ""), "endpoint missing"},
      {"no equals sign", replace("jc=4", "jc 4"), "line 2: no key=value"},
      {"empty", "", "line feed"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseConfig(c.text);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.what;
    EXPECT_NE(std::get<std::string>(parsed).find(c.reason), std::string::npos)
        << c.what << ": " << std::get<std::string>(parsed);
  }
}

}  // namespace
}  // namespace ovawg
