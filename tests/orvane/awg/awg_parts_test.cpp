// The AmneziaWG path's pure parts: the server record, what a user id derives, the helper's
// configuration text (read by the helper's own reader too), the reading of a link,
// and the core configuration's replaced outbound.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config.h"
#include "orvane/awg/awg.h"

namespace orvane::awg {
namespace {

Params testParams() {
  return Params{"198.51.100.7", std::string(64, 'e'), {1402553411, 2287719650, 3918237101, 512388843},
                "orvane-dev-ip", "orvane-dev-pk"};
}

TEST(AwgServer, OnlyTheConfiguredHostHasARecord) {
  const Params p = testParams();
  auto s = ForHost("198.51.100.7", p);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Pub, std::string(64, 'e'));
  EXPECT_EQ(s->Obf, "jc=4\njmin=40\njmax=70\ns1=52\ns2=87\nh1=1402553411\nh2=2287719650\nh3=3918237101\nh4=512388843\n");
  for (const char* other : {"198.51.100.8", "198.51.100.70", "", "example.com", " 198.51.100.7"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(ForHost(other, p));
  }
  Params none = p;
  none.host.clear();
  EXPECT_FALSE(ForHost("", none));
}

// Expected values computed apart from this code (SHA-256 of prefix + user id, by hand).
TEST(AwgDerivation, AddressAndKeyFromTheUserId) {
  struct Case {
    const char* uuid;
    const char* ip;
    const char* key;
  } cases[] = {
      {"0b9f3c9e-5d4a-4d3e-9c1a-2f6b7e8d9a01", "10.66.177.137",
       "1fab14f9ceb3499205be6c9242cbf812743f33ca06c45de536200565cfc8c975"},
      {"c0ffee00-1234-4abc-8def-0123456789ab", "10.66.21.27",
       "74ee8f70cb2dbdb5ec16c77e85542decf74f0c53d1fb8233cfa495a116a720a2"},
      // Digest bytes 254 and 253: both ends of the ranges wrap (1 to 254, 2 to 253).
      {"00000000-0000-4000-8000-000000001827", "10.66.1.3", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uuid);
    EXPECT_EQ(IP(c.uuid, "orvane-dev-ip"), c.ip);
    if (c.key) {
      EXPECT_EQ(PrivateKey(c.uuid, "orvane-dev-pk"), c.key);
    }
  }
  // Blanks around it and upper case change nothing; another prefix changes both.
  const std::string messy = " \t0B9F3C9E-5D4A-4D3E-9C1A-2F6B7E8D9A01\r\n";
  EXPECT_EQ(IP(messy, "orvane-dev-ip"), "10.66.177.137");
  EXPECT_EQ(PrivateKey(messy, "orvane-dev-pk"), PrivateKey("0b9f3c9e-5d4a-4d3e-9c1a-2f6b7e8d9a01", "orvane-dev-pk"));
  EXPECT_NE(PrivateKey(cases[0].uuid, "orvane-dev-pl"), cases[0].key);
}

TEST(AwgConfigText, FixedLinesInOrderAndTheHelperAcceptsThem) {
  Server s = *ForHost("198.51.100.7", testParams());
  std::string text = UAPI(s, "0b9f3c9e-5d4a-4d3e-9c1a-2f6b7e8d9a01", "198.51.100.7", "orvane-dev-pk");
  EXPECT_EQ(text,
            "private_key=1fab14f9ceb3499205be6c9242cbf812743f33ca06c45de536200565cfc8c975\n"
            "jc=4\njmin=40\njmax=70\ns1=52\ns2=87\nh1=1402553411\nh2=2287719650\nh3=3918237101\nh4=512388843\n"
            "public_key=eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee\n"
            "endpoint=198.51.100.7:443\n"
            "persistent_keepalive_interval=25\n"
            "allowed_ip=0.0.0.0/0\n");
  // The helper reads it as written, the endpoint's port included, also when a dev build moved it.
  Params moved = testParams();
  moved.port = 51820;
  const std::string movedText = UAPI(*ForHost("198.51.100.7", moved), "0b9f3c9e-5d4a-4d3e-9c1a-2f6b7e8d9a01",
                                     "198.51.100.7", "orvane-dev-pk");
  std::string want = text;
  want.replace(want.find(":443\n"), 4, ":51820");
  EXPECT_EQ(movedText, want);
  for (const auto& [t, port] : {std::pair{text, 443}, std::pair{movedText, 51820}}) {
    auto parsed = ovawg::ParseConfig(t);
    ASSERT_TRUE(std::holds_alternative<ovawg::Config>(parsed)) << std::get<std::string>(parsed);
    const auto& c = std::get<ovawg::Config>(parsed);
    EXPECT_EQ(c.endpointAddr, *ovawg::ParseIpv4("198.51.100.7"));
    EXPECT_EQ(c.endpointPort, port);
    EXPECT_EQ(c.keepalive, 25);
    orvane::wg::Key32 ee;
    ee.fill(0xee);
    EXPECT_EQ(c.publicKey, ee);
    EXPECT_EQ((std::array{c.obf.jc, c.obf.jmin, c.obf.jmax, c.obf.s1, c.obf.s2}),
              (std::array<std::uint32_t, 5>{4, 40, 70, 52, 87}));
    EXPECT_EQ((std::array{c.obf.h1, c.obf.h2, c.obf.h3, c.obf.h4}),
              (std::array<std::uint32_t, 4>{1402553411, 2287719650, 3918237101, 512388843}));
  }
}

TEST(AwgLink, OnlyALinkWithAUserToTheServerHasARecord) {
  const Params p = testParams();
  struct Case {
    const char* name;
    std::string link;
    bool record;
    const char* uuid;
    const char* host;
  } cases[] = {
      {"the server", "vless://0b9f3c9e-5d4a-4d3e-9c1a-2f6b7e8d9a01@198.51.100.7:8443?pbk=x&sni=y#AT", true,
       "0b9f3c9e-5d4a-4d3e-9c1a-2f6b7e8d9a01", "198.51.100.7"},
      {"another server", "vless://u1@203.0.113.9:443?pbk=x&sni=y", false, "u1", "203.0.113.9"},
      {"no user part", "vless://198.51.100.7:443?pbk=x", false, "", ""},
      {"not a link", "http://u1@198.51.100.7/", false, "", ""},
      {"bad port", "vless://u1@198.51.100.7:70000", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkTarget t = awgFor(c.link, p);
    EXPECT_EQ(t.server.has_value(), c.record);
    EXPECT_EQ(t.uuid, c.uuid);
    EXPECT_EQ(t.host, c.host);
  }
}

TEST(AwgCoreConfig, TheProxyOutboundBecomesTheHelpersSocksPort) {
  using Json = nlohmann::json;
  const std::string doc = R"({"inbounds":[{"tag":"socks-in","port":10808}],
    "outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[]}},{"tag":"direct","protocol":"freedom"},
                 {"tag":"block","protocol":"blackhole"}],
    "routing":{"rules":[{"outboundTag":"direct"}]}})";
  ViaResult r = viaAWG(doc);
  ASSERT_FALSE(r.error);
  Json got = Json::parse(r.document), want = Json::parse(doc);
  want["outbounds"][0] = Json::parse(
      R"({"tag":"proxy","protocol":"socks","settings":{"servers":[{"address":"127.0.0.1","port":10818}]}})");
  EXPECT_EQ(got, want);

  struct Case {
    const char* name;
    std::string doc;
  } unchanged[] = {
      {"no proxy outbound", R"({"outbounds":[{"tag":"direct","protocol":"freedom"},{"tag":"proxy2"},{"tag":7}]})"},
      {"no outbounds", R"({"log":{}})"},
  };
  for (const auto& c : unchanged) {
    SCOPED_TRACE(c.name);
    ViaResult u = viaAWG(c.doc);
    ASSERT_FALSE(u.error);
    EXPECT_EQ(Json::parse(u.document), Json::parse(c.doc));
  }
  for (const char* bad : {"", "[1]", "{\"outbounds\":", "not json"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(viaAWG(bad).error);
  }
}

TEST(AwgUserId, OnlyTheWrittenUuidForm) {
  for (const char* good : {"0b9f3c9e-5d4a-4d3e-9c1a-2f6b7e8d9a01", "0B9F3C9E-5D4A-4D3E-9C1A-2F6B7E8D9A01"})
    EXPECT_TRUE(isUUID(good)) << good;
  for (const char* bad : {"", "0b9f3c9e5d4a4d3e9c1a2f6b7e8d9a01", "0b9f3c9e-5d4a-4d3e-9c1a-2f6b7e8d9a0",
                          "0b9f3c9e-5d4a-4d3e-9c1a-2f6b7e8d9a01x", "0b9f3c9g-5d4a-4d3e-9c1a-2f6b7e8d9a01",
                          "x@evil.test:1?a=0b9f3c9e-5d4a-4d3e-9c1a-2", " 0b9f3c9e-5d4a-4d3e-9c1a-2f6b7e8d9a0"})
    EXPECT_FALSE(isUUID(bad)) << bad;
}

}  // namespace
}  // namespace orvane::awg
