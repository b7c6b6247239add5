// Access links: what parses, what each optional part becomes, and which links are refused.
#include <gtest/gtest.h>

#include "orvane/xcfg/link.h"

namespace orvane::xcfg {
namespace {

constexpr const char* kUuid = "0b3a4c5d-6e7f-4a1b-8c2d-3e4f5a6b7c8d";

TEST(Link, ParsesEveryPart) {
  auto r = ParseLink(std::string("vless://") + kUuid +
                     ":secret@srv.example.test:8443/?type=tcp&sni=www.site.test&fp=firefox&pbk=AbC-_x"
                     "&sid=0a1b&flow=zelt-mork-vision&security=reality#Name%20here");
  ASSERT_FALSE(r.error) << r.error->detail;
  EXPECT_TRUE(r.link.hasUser);
  EXPECT_EQ(r.link.user, kUuid);  // the password after ":" is dropped
  EXPECT_EQ(r.link.host, "srv.example.test");
  EXPECT_FALSE(r.link.ipv6);
  EXPECT_EQ(r.link.port, 8443);
  EXPECT_EQ(r.link.Query("type"), "tcp");
  EXPECT_EQ(r.link.Query("sni"), "www.site.test");
  EXPECT_EQ(r.link.Query("fp"), "firefox");
  EXPECT_EQ(r.link.Query("pbk"), "AbC-_x");
  EXPECT_EQ(r.link.Query("sid"), "0a1b");
  EXPECT_EQ(r.link.Query("flow"), "zelt-mork-vision");
  EXPECT_EQ(r.link.Query("security"), "reality");
}

TEST(Link, QueryDecoding) {
  struct Case {
    const char* query;
    const char* key;
    const char* want;
  } cases[] = {
      {"sni=a%2Eb%2dc", "sni", "a.b-c"},  // percent escapes, either case of hex
      {"pbk=a+b", "pbk", "a+b"},          // "+" is a plain character, never a blank
      {"pbk=a%2Bb", "pbk", "a+b"},
      {"sid=%20", "sid", " "},
      {"sni=first&sni=second", "sni", "first"},  // first value counts
      {"fp=", "fp", ""},
      {"fp", "fp", ""},                 // key without "="
      {"&&sni=x&&", "sni", "x"},        // empty pairs skipped
      {"a%3Db=c", "a=b", "c"},          // keys are decoded too
      {"sni=x=y", "sni", "x=y"},        // only the first "=" splits
      {"sni=x#frag&sni=y", "sni", "x"}, // the fragment ends the query
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = ParseLink(std::string("vless://u@h?") + c.query);
    ASSERT_FALSE(r.error) << r.error->detail;
    EXPECT_EQ(r.link.Query(c.key), c.want);
  }
}

TEST(Link, HostsAndPorts) {
  struct Case {
    const char* link;
    const char* host;
    bool ipv6;
    int port;  // 0: none in the link
    const char* server;
  } cases[] = {
      {"vless://u@h.test", "h.test", false, 0, "h.test:443"},
      {"vless://u@h.test:", "h.test", false, 0, "h.test:443"},  // empty port counts as none
      {"vless://u@h.test:1", "h.test", false, 1, "h.test:1"},
      {"vless://u@h.test:65535", "h.test", false, 65535, "h.test:65535"},
      {"vless://u@h.test:0443", "h.test", false, 443, "h.test:443"},
      {"vless://u@10.1.2.3:80?x", "10.1.2.3", false, 80, "10.1.2.3:80"},
      {"vless://u@[2001:db8::1]:8443", "2001:db8::1", true, 8443, "[2001:db8::1]:8443"},
      {"vless://u@[::ffff:1.2.3.4]", "::ffff:1.2.3.4", true, 0, "[::ffff:1.2.3.4]:443"},
      {"vless://u@[::1]/path?sni=x", "::1", true, 0, "[::1]:443"},
      {"VLESS://u@Host_Name.TEST", "Host_Name.TEST", false, 0, "Host_Name.TEST:443"},
      {"vless://u@h%2Etest", "h.test", false, 0, "h.test:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto r = ParseLink(c.link);
    ASSERT_FALSE(r.error) << r.error->detail;
    EXPECT_EQ(r.link.host, c.host);
    EXPECT_EQ(r.link.ipv6, c.ipv6);
    EXPECT_EQ(r.link.port.value_or(0), c.port);
    auto s = Server(c.link);
    ASSERT_FALSE(s.error);
    EXPECT_EQ(s.address, c.server);
  }
}

TEST(Link, MalformedLinksAreBad) {
  struct Case {
    const char* link;
    const char* detail;  // a part of the reason, for the log
  } cases[] = {
      {"", "not a vless link"},
      {"https://u@h?sni=a&pbk=b", "not a vless link"},
      {" vless://u@h", "blank"},
      {"vless://u@h \n", "blank"},
      {"vless://h.test:443?sni=a&pbk=b", "no user part"},
      {"vless://h.test/a@b", "no user part"},  // "@" after the authority is not a user part
      {"vless://u@h:70000", "invalid port range: 70000"},
      {"vless://u@h:0", "invalid port range: 0"},
      {"vless://u@h:99999999999999999999", "invalid port range: 99999999999999999999"},
      {"vless://u@h:44a", "invalid port"},
      {"vless://u@h:-1", "invalid port"},
      {"vless://u@[2001:db8::1", "missing ']'"},
      {"vless://u@[2001:db8::1%25eth0]:443", "invalid IPv6 literal"},
      {"vless://u@[fe80::1::2]", "invalid IPv6 literal"},
      {"vless://u@[v1.x]", "invalid IPv6 literal"},
      {"vless://u@[::1]x", "invalid text after IPv6 literal"},
      {"vless://u@env%3AHOME", "host is not a host name"},  // a loader form smuggled in by escape
      {"vless://u@h%2Fx", "host is not a host name"},
      {"vless://u@a:b:443", "host is not a host name"},
      {"vless://u@h%zz", "invalid escape in host"},
      {"vless://u%4@h", "invalid escape in user"},
      {"vless://a@b@h", "invalid character in user"},
      {"vless://u@h?sni=%", "invalid escape in query"},
      {"vless://u@h?%g1=x", "invalid escape in query"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto r = ParseLink(c.link);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, "bad_link");
    EXPECT_NE(r.error->detail.find(c.detail), std::string::npos) << r.error->detail;
    auto s = Server(c.link);
    ASSERT_TRUE(s.error);
    EXPECT_EQ(s.error->code, "bad_link");
  }
}

TEST(Link, EmptyUserAndEmptyHostAreJudgedByTheCaller) {
  auto emptyUser = ParseLink("vless://@h?sni=a&pbk=b");
  ASSERT_FALSE(emptyUser.error);
  EXPECT_TRUE(emptyUser.link.hasUser);
  EXPECT_TRUE(q0(emptyUser.link));
  EXPECT_FALSE(Server("vless://@h?sni=a&pbk=b").error);

  auto emptyHost = ParseLink("vless://u@?sni=a&pbk=b");
  ASSERT_FALSE(emptyHost.error);
  EXPECT_FALSE(q0(emptyHost.link));
  auto s = Server("vless://u@?sni=a&pbk=b");
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->code, "bad_link");
}

TEST(Link, Q0NeedsUserPbkAndSni) {
  struct Case {
    const char* link;
    bool unusable;
  } cases[] = {
      {"vless://u@h?sni=a&pbk=b", false},
      {"vless://u:@h?sni=a&pbk=b", false},
      {"vless://:p@h?sni=a&pbk=b", true},
      {"vless://u@h?sni=a", true},
      {"vless://u@h?sni=a&pbk=", true},
      {"vless://u@h?pbk=b", true},
      {"vless://u@h?pbk=b&sni=", true},
      {"vless://u@h?pbk=b&sni=&sni=a", true},  // the first value counts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto r = ParseLink(c.link);
    ASSERT_FALSE(r.error);
    EXPECT_EQ(q0(r.link), c.unusable);
  }
}

}  // namespace
}  // namespace orvane::xcfg
