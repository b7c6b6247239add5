// The configuration loader: what documents build into, and the message each bad document gets.
#include "tessik/infra/conf/loader.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>

#include "tls/fingerprints/fingerprint.h"
#include "../../environment.h"

namespace tessik::conf {
namespace {

using namespace tessik::config;

constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";  // 32 bytes
constexpr const char* kUuid = "0b3a4c5d-6e7f-4a1b-8c2d-3e4f5a6b7c8d";

// The document the application generates, with the third rule and the statistics members.
std::string generated() {
  return std::string(R"({"log":{"loglevel":"warning"},
"inbounds":[
 {"tag":"socks-in","listen":"127.0.0.1","port":10808,"protocol":"socks","settings":{"udp":true,"auth":"noauth"},
  "sniffing":{"enabled":true,"destOverride":["http","tls","quic"],"routeOnly":true}},
 {"tag":"http-in","listen":"127.0.0.1","port":10809,"protocol":"http",
  "sniffing":{"enabled":true,"destOverride":["http","tls","quic"],"routeOnly":true}}],
"outbounds":[
 {"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"nl1.example.test","port":8443,
   "users":[{"id":")") + kUuid + R"(","encryption":"none","flow":"zelt-mork-vision"}]}]},
  "streamSettings":{"network":"tcp","security":"reality","realitySettings":{"serverName":"www.site.test",
   "fingerprint":"chrome","publicKey":")" + kKey + R"(","shortId":"6ba85179e30d4fc2"}}},
 {"tag":"direct","protocol":"freedom"},
 {"tag":"block","protocol":"blackhole"}],
"routing":{"domainStrategy":"AsIs","rules":[
 {"type":"field","ip":["10.0.0.0/8","172.16.0.0/12","192.168.0.0/16","127.0.0.0/8","169.254.0.0/16","fc00::/7","fe80::/10"],"outboundTag":"direct"},
 {"type":"field","domain":["domain:orvane.test"],"outboundTag":"proxy"},
 {"type":"field","domain":["domain:ru","domain:su","domain:xn--p1ai","domain:xn--d1acj3b"],"outboundTag":"direct"}]},
"stats":{},"policy":{"system":{"statsOutboundUplink":true,"statsOutboundDownlink":true}}})";
}

Result<Config> load(const std::string& doc) { return LoadConfig("json", std::string_view(doc)); }

std::string errorOf(const std::string& doc) {
  auto r = load(doc);
  return r ? std::string("<ok>") : r.error().String();
}

// An outbound document around the given members, and one around REALITY settings.
std::string outbound(const std::string& members) { return R"({"outbounds":[{"tag":"o",)" + members + "}]}"; }
std::string vless(const std::string& settings) { return outbound(R"("protocol":"vless","settings":)" + settings); }
std::string reality(const std::string& members) {
  return outbound(R"("protocol":"freedom","streamSettings":{"security":"reality","realitySettings":{)" + members + "}}");
}
std::string inbound(const std::string& members) { return R"({"inbounds":[{"tag":"i",)" + members + "}]}"; }
std::string rule(const std::string& members) {
  return R"({"routing":{"rules":[{"outboundTag":"x",)" + members + "}]}}";
}
std::string user(const std::string& members) {
  return vless(R"({"vnext":[{"address":"a.test","port":1,"users":[{)" + members + "}]}]}");
}

TEST(LoadConfig, GeneratedDocumentBuilds) {
  auto r = load(generated());
  ASSERT_TRUE(r) << r.error().String();
  const Config& c = *r;
  ASSERT_EQ(c.App.size(), 7u);
  EXPECT_TRUE(std::holds_alternative<LogConfig>(c.App[0]));
  EXPECT_TRUE(std::holds_alternative<DispatcherConfig>(c.App[1]));
  EXPECT_TRUE(std::holds_alternative<InboundManagerConfig>(c.App[2]));
  EXPECT_TRUE(std::holds_alternative<OutboundManagerConfig>(c.App[3]));
  EXPECT_TRUE(std::holds_alternative<StatsConfig>(c.App[4]));
  ASSERT_TRUE(std::holds_alternative<RouterConfig>(c.App[5]));
  ASSERT_TRUE(std::holds_alternative<PolicyConfig>(c.App[6]));

  ASSERT_EQ(c.Inbound.size(), 2u);
  EXPECT_EQ(c.Inbound[0].Tag, "socks-in");
  EXPECT_EQ(c.Inbound[1].Tag, "http-in");
  for (const auto& in : c.Inbound) {
    const auto& rs = in.ReceiverSettings;
    ASSERT_TRUE(rs.Listen);
    EXPECT_EQ(rs.Listen->address.String(), "127.0.0.1");
    ASSERT_TRUE(rs.PortList);
    ASSERT_EQ(rs.PortList->size(), 1u);
    ASSERT_TRUE(rs.SniffingSettings);
    EXPECT_TRUE(rs.SniffingSettings->Enabled);
    EXPECT_TRUE(rs.SniffingSettings->RouteOnly);
    EXPECT_EQ(rs.SniffingSettings->DestinationOverride, (std::vector<std::string>{"http", "tls", "quic"}));
  }
  EXPECT_EQ((*c.Inbound[0].ReceiverSettings.PortList)[0], (net::PortRange{10808, 10808}));
  const auto& socks = std::get<SocksServerConfig>(c.Inbound[0].proxySettings);
  EXPECT_TRUE(socks.UdpEnabled);
  EXPECT_EQ(socks.AuthType, SocksAuthType::NO_AUTH);
  EXPECT_TRUE(std::holds_alternative<HttpServerConfig>(c.Inbound[1].proxySettings));

  ASSERT_EQ(c.Outbound.size(), 3u);
  EXPECT_EQ(c.Outbound[0].Tag, "proxy");
  EXPECT_EQ(c.Outbound[1].Tag, "direct");
  EXPECT_EQ(c.Outbound[2].Tag, "block");
  const auto& v = std::get<VlessOutboundConfig>(c.Outbound[0].proxySettings);
  EXPECT_EQ(v.Vnext.Address.address.String(), "nl1.example.test");
  EXPECT_EQ(v.Vnext.Port, 8443);
  ASSERT_TRUE(v.Vnext.user);
  EXPECT_EQ(v.Vnext.user->account.Id, kUuid);
  EXPECT_EQ(v.Vnext.user->account.Flow, "zelt-mork-vision");
  const auto& ss = c.Outbound[0].SenderSettings.StreamSettings;
  ASSERT_TRUE(ss);
  EXPECT_EQ(ss->ProtocolName, "tcp");
  EXPECT_EQ(ss->SecurityType, "reality");
  ASSERT_EQ(ss->SecuritySettings.size(), 1u);
  const RealityConfig& rc = ss->SecuritySettings[0];
  EXPECT_EQ(rc.ServerName, "www.site.test");
  EXPECT_EQ(rc.Fingerprint, "chrome");
  EXPECT_EQ(rc.PublicKey.size(), 32u);
  EXPECT_EQ(rc.ShortId, (std::array<std::uint8_t, 8>{0x6b, 0xa8, 0x51, 0x79, 0xe3, 0x0d, 0x4f, 0xc2}));
  EXPECT_EQ(rc.SpiderX, "/");
  EXPECT_TRUE(std::holds_alternative<FreedomConfig>(c.Outbound[1].proxySettings));
  EXPECT_FALSE(c.Outbound[1].SenderSettings.StreamSettings);
  EXPECT_TRUE(std::holds_alternative<BlackholeConfig>(c.Outbound[2].proxySettings));

  const auto& router = std::get<RouterConfig>(c.App[5]);
  EXPECT_EQ(router.DomainStrategy, RouterDomainStrategy::AsIs);
  ASSERT_EQ(router.Rule.size(), 3u);
  EXPECT_EQ(router.Rule[0].TargetTag, "direct");
  ASSERT_EQ(router.Rule[0].Geoip.size(), 1u);
  EXPECT_EQ(router.Rule[0].Geoip[0].CountryCode, "");
  EXPECT_EQ(router.Rule[0].Geoip[0].Cidr.size(), 7u);
  EXPECT_EQ(router.Rule[1].TargetTag, "proxy");
  ASSERT_EQ(router.Rule[1].Domain.size(), 1u);
  EXPECT_EQ(router.Rule[1].Domain[0].Type, DomainType::Domain);
  EXPECT_EQ(router.Rule[1].Domain[0].Value, "orvane.test");
  EXPECT_EQ(router.Rule[2].Domain.size(), 4u);
  const auto& policy = std::get<PolicyConfig>(c.App[6]);
  ASSERT_TRUE(policy.System);
  EXPECT_TRUE(policy.System->OutboundUplink);
  EXPECT_TRUE(policy.System->OutboundDownlink);
  EXPECT_FALSE(policy.System->InboundUplink);
}

TEST(LoadConfig, SocksOutboundOfTheHelperPath) {
  auto r = load(outbound(R"("protocol":"socks","settings":{"servers":[{"address":"127.0.0.1","port":10818}]})"));
  ASSERT_TRUE(r) << r.error().String();
  const auto& s = std::get<SocksClientConfig>(r->Outbound[0].proxySettings);
  EXPECT_EQ(s.Server.Address.address.String(), "127.0.0.1");
  EXPECT_EQ(s.Server.Port, 10818);
  EXPECT_FALSE(s.Server.user);
  auto withUser = load(outbound(
      R"("protocol":"socks","settings":{"servers":[{"address":"a.test","port":1,"users":[{"user":"u","pass":"p","level":2}]}]})"));
  ASSERT_TRUE(withUser) << withUser.error().String();
  const auto& u = std::get<SocksClientConfig>(withUser->Outbound[0].proxySettings).Server.user;
  ASSERT_TRUE(u);
  EXPECT_EQ(u->account.Username, "u");
  EXPECT_EQ(u->account.Password, "p");
  EXPECT_EQ(u->Level, 2u);
}

TEST(LoadConfig, LogSettings) {
  auto withLog = load(R"({"log":{"loglevel":"warning"}})");
  ASSERT_TRUE(withLog);
  const auto& a = std::get<LogConfig>(withLog->App[0]);
  EXPECT_EQ(a.ErrorLogType, LogType::Console);
  EXPECT_EQ(a.ErrorLogLevel, LogLevel::Warning);
  EXPECT_EQ(a.AccessLogType, LogType::Console);
  auto without = load("{}");
  ASSERT_TRUE(without);
  const auto& b = std::get<LogConfig>(without->App[0]);
  EXPECT_EQ(b.ErrorLogType, LogType::Console);
  EXPECT_EQ(b.ErrorLogLevel, LogLevel::Warning);
  EXPECT_EQ(b.AccessLogType, LogType::None);
  auto none = load(R"({"log":{"loglevel":"NONE","access":"/tmp/a.log"}})");
  ASSERT_TRUE(none);
  EXPECT_EQ(std::get<LogConfig>(none->App[0]).AccessLogType, LogType::None);
  EXPECT_EQ(std::get<LogConfig>(none->App[0]).ErrorLogType, LogType::None);
  auto files = load(R"({"log":{"loglevel":"Debug","access":"none","error":"/tmp/e.log"}})");
  ASSERT_TRUE(files);
  const auto& f = std::get<LogConfig>(files->App[0]);
  EXPECT_EQ(f.ErrorLogLevel, LogLevel::Debug);
  EXPECT_EQ(f.ErrorLogType, LogType::File);
  EXPECT_EQ(f.ErrorLogPath, "/tmp/e.log");
  EXPECT_EQ(f.AccessLogType, LogType::None);
}

TEST(LoadConfig, CommentsAndLineNumbers) {
  auto r = load("// head\n{ # hash\n \"log\": /* a\n b */ {\"loglevel\": \"info\"}\n}");
  ASSERT_TRUE(r) << r.error().String();
  EXPECT_EQ(std::get<LogConfig>(r->App[0]).ErrorLogLevel, LogLevel::Info);

  std::string doc = "{\n";
  for (int i = 2; i <= 11; ++i) doc += i == 4 ? "  /* block\n" : i == 5 ? "  comment */\n" : "  # line\n";
  doc += "  \"log\": {,}\n}";
  EXPECT_EQ(errorOf(doc),
            "failed to read config file at line 12 char 11 > invalid character ',' looking for beginning of object key "
            "string");
}

TEST(LoadConfig, MembersMatchIgnoringCase) {
  auto r = load(R"({"INBOUNDS":[{"Protocol":"SOCKS","PORT":"1000-1002, 2000","Listen":"localhost","tag":"t"}]})");
  ASSERT_TRUE(r) << r.error().String();
  const auto& rs = r->Inbound[0].ReceiverSettings;
  ASSERT_TRUE(rs.PortList);
  EXPECT_EQ(*rs.PortList, (std::vector<net::PortRange>{{1000, 1002}, {2000, 2000}}));
  ASSERT_TRUE(rs.Listen);
  EXPECT_TRUE(rs.Listen->address.IsDomain());
}

TEST(LoadConfig, PortZeroListensOnNothing) {
  auto r = load(inbound(R"("protocol":"socks","listen":"127.0.0.1","port":0)"));
  ASSERT_TRUE(r) << r.error().String();
  ASSERT_TRUE(r->Inbound[0].ReceiverSettings.PortList);
  EXPECT_TRUE(r->Inbound[0].ReceiverSettings.PortList->empty());
  auto unix = load(inbound(R"("protocol":"http","listen":"@orvane","port":1)"));
  ASSERT_TRUE(unix) << unix.error().String();
  EXPECT_FALSE(unix->Inbound[0].ReceiverSettings.PortList);
}

TEST(LoadConfig, EnvironmentForms) {
  tessik::testing::SetEnv("ORVANE_TEST_LISTEN", "127.0.0.2");
  tessik::testing::SetEnv("ORVANE_TEST_PORT", "4000-4001");
  auto r = load(inbound(R"("protocol":"socks","listen":"env:orvane.test.listen","port":"env:ORVANE_TEST_PORT")"));
  ASSERT_TRUE(r) << r.error().String();
  EXPECT_EQ(r->Inbound[0].ReceiverSettings.Listen->address.String(), "127.0.0.2");
  EXPECT_EQ(*r->Inbound[0].ReceiverSettings.PortList, (std::vector<net::PortRange>{{4000, 4001}}));
}

TEST(LoadConfig, SniffingOverrides) {
  auto r = load(inbound(
      R"("protocol":"socks","port":1,"sniffing":{"destOverride":["HTTPS","ssl","fakedns+others"],"domainsExcluded":"A.Test,b"})"));
  ASSERT_TRUE(r) << r.error().String();
  const auto& s = *r->Inbound[0].ReceiverSettings.SniffingSettings;
  EXPECT_EQ(s.DestinationOverride, (std::vector<std::string>{"tls", "tls", "fakedns"}));
  EXPECT_EQ(s.DomainsExcluded, (std::vector<std::string>{"a.test", "b"}));
}

// The loader takes its fingerprint names from the catalog the REALITY client builds hellos from.
TEST(LoadConfig, EveryCatalogFingerprintIsAccepted) {
  auto names = orvane::tls::FingerprintNames();
  ASSERT_FALSE(names.empty());
  for (const auto& name : names) {
    std::string upper = name;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto r = load(reality(R"("publicKey":")" + std::string(kKey) + R"(","fingerprint":")" + upper + R"(")"));
    ASSERT_TRUE(r) << name << ": " << r.error().String();
    EXPECT_EQ(r->Outbound[0].SenderSettings.StreamSettings->SecuritySettings[0].Fingerprint, name);
  }
}

TEST(LoadConfig, StreamAndRealityValues) {
  struct Case {
    std::string stream;
    std::string protocolName;
  } cases[] = {{R"({"network":"raw"})", "tcp"}, {R"({"network":"TCP"})", "tcp"}, {"{}", "tcp"}};
  for (const auto& c : cases) {
    auto r = load(outbound(R"("protocol":"freedom","streamSettings":)" + c.stream));
    ASSERT_TRUE(r) << r.error().String();
    EXPECT_EQ(r->Outbound[0].SenderSettings.StreamSettings->ProtocolName, c.protocolName);
  }
  auto full = load(reality(std::string(R"("publicKey":")") + kKey +
                           R"(","shortId":"0123456789abcdef","fingerprint":"FireFox","spiderX":"/p?b=2&p=3-7&a=x+y&r=5")"));
  ASSERT_TRUE(full) << full.error().String();
  const RealityConfig& rc = full->Outbound[0].SenderSettings.StreamSettings->SecuritySettings[0];
  EXPECT_EQ(rc.ShortId, (std::array<std::uint8_t, 8>{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}));
  EXPECT_EQ(rc.Fingerprint, "firefox");
  EXPECT_EQ(rc.SpiderX, "/p?a=x+y&b=2");
  EXPECT_EQ(rc.SpiderY, (std::array<std::int64_t, 10>{3, 7, 0, 0, 0, 0, 0, 0, 5, 5}));
  auto empty = load(reality(std::string(R"("password":")") + kKey + R"(","publicKey":"ignored")"));
  ASSERT_TRUE(empty) << empty.error().String();
  EXPECT_EQ(empty->Outbound[0].SenderSettings.StreamSettings->SecuritySettings[0].ShortId,
            (std::array<std::uint8_t, 8>{}));
}

TEST(LoadConfig, VlessIds) {
  struct Case {
    const char* id;
    const char* canonical;
  } cases[] = {
      {"0B3A4C5D-6E7F-4A1B-8C2D-3E4F5A6B7C8D", kUuid},
      {"0b3a4c5d6e7f4a1b8c2d3e4f5a6b7c8d", kUuid},
      {"abcdefghijklmnopqrst", "0223f47e-89d9-5091-82dc-a9c89adb8492"},  // name-based, version 5
      {"a", "35b65f33-a679-5e76-af3c-273ea349ede4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = load(user(std::string(R"("id":")") + c.id + R"(","encryption":"none")"));
    ASSERT_TRUE(r) << r.error().String();
    EXPECT_EQ(std::get<VlessOutboundConfig>(r->Outbound[0].proxySettings).Vnext.user->account.Id, c.canonical);
  }
}

TEST(LoadConfig, RoutingRules) {
  auto r = load(R"({"routing":{"domainStrategy":"IPIfNonMatch","rules":[
    {"outboundTag":"a","domain":["domain:ru","full:a.b","a.test","keyword:k","regexp:^x$","dotless:","dotless:ab"],
     "domains":"z.test"},
    {"balancerTag":"b","ip":["10.0.0.0/8","fc00::/7","[::1]","::ffff:1.2.3.4"],"port":"53,443","network":"TCP,udp,x"}]}})");
  ASSERT_TRUE(r) << r.error().String();
  const auto& router = std::get<RouterConfig>(r->App.back());
  EXPECT_EQ(router.DomainStrategy, RouterDomainStrategy::IpIfNonMatch);
  const auto& d = router.Rule[0].Domain;
  ASSERT_EQ(d.size(), 8u);
  EXPECT_EQ(d[0].Type, DomainType::Domain);
  EXPECT_EQ(d[0].Value, "ru");
  EXPECT_EQ(d[1].Type, DomainType::Full);
  EXPECT_EQ(d[1].Value, "a.b");
  EXPECT_EQ(d[2].Type, DomainType::Plain);
  EXPECT_EQ(d[2].Value, "a.test");
  EXPECT_EQ(d[3].Type, DomainType::Plain);
  EXPECT_EQ(d[3].Value, "k");
  EXPECT_EQ(d[4].Type, DomainType::Regex);
  EXPECT_EQ(d[5].Value, "^[^.]*$");
  EXPECT_EQ(d[6].Value, "^[^.]*ab[^.]*$");
  EXPECT_EQ(d[7].Value, "z.test");
  const auto& second = router.Rule[1];
  EXPECT_TRUE(second.BalancerTarget);
  EXPECT_EQ(second.TargetTag, "b");
  ASSERT_EQ(second.Geoip.size(), 1u);
  const auto& cidr = second.Geoip[0].Cidr;
  ASSERT_EQ(cidr.size(), 4u);
  EXPECT_EQ(cidr[0].Ip, (std::vector<std::uint8_t>{10, 0, 0, 0}));
  EXPECT_EQ(cidr[0].Prefix, 8u);
  EXPECT_EQ(cidr[1].Ip.size(), 16u);
  EXPECT_EQ(cidr[1].Prefix, 7u);
  EXPECT_EQ(cidr[2].Prefix, 128u);
  EXPECT_EQ(cidr[3].Ip, (std::vector<std::uint8_t>{1, 2, 3, 4}));  // IPv4-mapped counts as IPv4
  EXPECT_EQ(cidr[3].Prefix, 32u);
  EXPECT_EQ(second.PortList, (std::vector<net::PortRange>{{53, 53}, {443, 443}}));
  EXPECT_EQ(second.Networks, (std::vector<net::Network>{net::Network::TCP, net::Network::UDP, net::Network::Unknown}));

  auto noRules = load(R"({"routing":{}})");
  ASSERT_TRUE(noRules);
  EXPECT_TRUE(std::get<RouterConfig>(noRules->App.back()).Rule.empty());
}

TEST(LoadConfig, RegistryMessages) {
  EXPECT_EQ(RegisterConfigLoader("Json", {"x"}, nullptr).String(), "Json already registered.");
  EXPECT_EQ(RegisterConfigLoader("yaml", {"JSON"}, nullptr).String(), "JSON already registered to json");
  EXPECT_EQ(LoadConfig("toml", std::string_view("{}")).error().String(), "Unable to load config intoml");
  EXPECT_EQ(LoadConfig("json", ConfigInput{}).error().String(), "Unable to load config");
  EXPECT_TRUE(LoadConfig("JSON", std::string_view("{}")));
}

// Every message of the loader, each from a minimal document that triggers it.
TEST(LoadConfig, Messages) {
  const std::string P = "failed to parse json config > ";
  const std::string OUTBOUND = P + "failed to build outbound config with tag o > ";
  const std::string INBOUND = P + "failed to build inbound config with tag i > ";
  const std::string STREAM = OUTBOUND + "failed to build stream settings for outbound detour > ";
  const std::string REAL = STREAM + "Failed to build REALITY config. > ";
  const std::string VL = OUTBOUND + "failed to build outbound handler for protocol vless > ";
  const std::string SOCKS = OUTBOUND + "failed to build outbound handler for protocol socks > ";
  const std::string FREE = OUTBOUND + "failed to build outbound handler for protocol freedom > ";
  const std::string ROUTE = P + "failed to build routing configuration > ";
  const std::string FIELD = ROUTE + "invalid field rule > ";
  const std::string REMOVED = " has been removed and migrated to ";
  const std::string NOTE = ". Please update your config(s) according to release note and documentation.";
  const std::string key = kKey;
  struct Case {
    std::string doc;
    std::string want;
  } cases[] = {
      // decoding
      {"{\n  \"log\": x}", "failed to read config file at line 2 char 10 > invalid character 'x' looking for beginning of value"},
      {"{\"log\": {", "failed to read config file > unexpected end of JSON input"},
      {"[]", "failed to read config file at line 1 char 1 > cannot unmarshal array into \"\" of type object"},
      {"{\"log\": {\"loglevel\": 5}}",
       "failed to read config file at line 1 char 22 > cannot unmarshal number into \"loglevel\" of type string"},
      {"{\"inbounds\": [{\"listen\": 5, \"port\": 1}]}", "failed to read config file > invalid address: 5"},
      {"{\"inbounds\": [{\"listen\": [\"a\"], \"port\": 1}]}", "failed to read config file > invalid address: [\"a\"]"},
      {"{\"inbounds\": [{\"port\": \"x1\"}]}", "failed to read config file > invalid port: x1"},
      {"{\"inbounds\": [{\"port\": -1}]}", "failed to read config file > invalid port: -1"},
      {"{\"inbounds\": [{\"port\": \"70000\"}]}", "failed to read config file > invalid port range: 70000"},
      {"{\"inbounds\": [{\"port\": 70000}]}", "failed to read config file > invalid port range: 70000"},
      {"{\"inbounds\": [{\"port\": \"9-3\"}]}", "failed to read config file > invalid port range: 9-3"},
      {"{\"inbounds\": [{\"port\": \"1-70000\"}]}", "failed to read config file > invalid port range: 1-70000"},
      {inbound(R"("port":1,"sniffing":{"destOverride":{"a":1}})"),
       "failed to read config file > unknown format of a string list: {\"a\":1}"},
      // core build
      {R"({"fakeDns":{"ipPool":"198.18.0.0/15"}})",
       P + "failed to post-process configuration file > Rejected by Postprocessing Stage FakeDNSPostProcessingStage "
           "> unknown config id: fakeDns"},
      {R"({"dns":{"servers":["1.1.1.1"]}})", P + "unknown config id: dns"},
      {R"({"routing":{"rules":[{}]}})",
       FIELD + "neither outboundTag nor balancerTag is specified in routing rule"},
      {R"({"policy":{"levels":{"x":{}}}})", P + "failed to build policy configuration > invalid policy level: x"},
      {R"({"transport":{"tcpSettings":{}}})",
       P + "The feature Global transport config" + REMOVED + "streamSettings in inbounds and outbounds" + NOTE},
      // settings lookup
      {inbound(R"("protocol":"VMess","port":1)"),
       INBOUND + "failed to load inbound detour config for protocol VMess > unknown config id: vmess"},
      {outbound(R"("protocol":"trojan")"), OUTBOUND + "failed to load outbound detour config for protocol trojan > unknown config id: trojan"},
      {inbound(R"("protocol":"socks","port":1,"settings":{"udp":"yes"})"),
       INBOUND + "failed to load inbound detour config for protocol socks > cannot unmarshal string into \"udp\" of type bool"},
      // inbound
      {inbound(R"("protocol":"socks")"), INBOUND + "Listen on AnyIP but no Port(s) set in InboundDetour."},
      {inbound(R"("protocol":"socks","listen":"127.0.0.1")"), INBOUND + "Listen on specific ip without port in InboundDetour."},
      {inbound(R"("protocol":"socks","listen":"a.test","port":1)"), INBOUND + "unable to listen on domain address: a.test"},
      {inbound(R"("protocol":"socks","port":1,"sniffing":{"destOverride":["bittorrent"]})"),
       INBOUND + "failed to build sniffing config > unknown protocol: bittorrent"},
      // outbound
      {outbound(R"("protocol":"freedom","targetStrategy":"sometimes")"), OUTBOUND + "unsupported target domain strategy: sometimes"},
      {outbound(R"("protocol":"freedom","sendThrough":"a.test")"), OUTBOUND + "unable to send through: a.test"},
      {outbound(R"("protocol":"freedom","proxySettings":{})"),
       OUTBOUND + "invalid outbound detour proxy settings > Proxy tag is not set."},
      {outbound(R"("protocol":"freedom","mux":{"xudpProxyUDP443":"maybe"})"),
       OUTBOUND + "failed to build Mux config > unknown \"xudpProxyUDP443\": maybe"},
      {outbound(R"("protocol":"freedom","proxySettings":{"tag":"a"},"streamSettings":{"sockopt":{"dialerProxy":"b"}})"),
       OUTBOUND + "proxySettings.tag is conflicted with sockopt.dialerProxy"},
      // stream
      {outbound(R"("protocol":"freedom","streamSettings":{"network":"ws"})"), STREAM + "Config: unknown transport protocol: ws"},
      {outbound(R"("protocol":"freedom","streamSettings":{"network":"h2"})"),
       STREAM + "The feature HTTP transport (without header padding, etc.)" + REMOVED + "XHTTP stream-one H2 & H3" + NOTE},
      {outbound(R"("protocol":"freedom","streamSettings":{"network":"H3"})"),
       STREAM + "The feature HTTP transport (without header padding, etc.)" + REMOVED + "XHTTP stream-one H2 & H3" + NOTE},
      {outbound(R"("protocol":"freedom","streamSettings":{"network":"quic"})"),
       STREAM + "The feature QUIC transport (without web service, etc.)" + REMOVED + "XHTTP stream-one H3" + NOTE},
      {outbound(R"("protocol":"freedom","streamSettings":{"security":"zelt"})"),
       STREAM + "The feature Legacy ZELT" + REMOVED + "zelt-mork-vision with TLS or REALITY" + NOTE},
      {outbound(R"("protocol":"freedom","streamSettings":{"security":"tls"})"), STREAM + "Unknown security \"tls\"."},
      {outbound(R"("protocol":"freedom","streamSettings":{"security":"reality"})"),
       STREAM + "REALITY: Empty \"realitySettings\"."},
      {outbound(R"("protocol":"freedom","streamSettings":{"rawSettings":{"header":{"type":"http"}}})"),
       STREAM + "Failed to build RAW config. > unknown config id: http"},
      {outbound(R"("protocol":"freedom","streamSettings":{"sockopt":{"domainStrategy":"x"}})"),
       STREAM + "Failed to build sockopt. > unsupported domain strategy: x"},
      // REALITY client
      {reality(R"("fingerprint":"Unsafe")"), REAL + "invalid \"fingerprint\": unsafe"},
      {reality(R"("fingerprint":"hellonative")"), REAL + "invalid \"fingerprint\": hellonative"},
      {reality(R"("fingerprint":"netscape")"), REAL + "unknown \"fingerprint\": netscape"},
      {reality(R"("serverNames":["a"])"), REAL + "non-empty \"serverNames\", please use \"serverName\" instead"},
      {reality(R"("serverName":"a")"), REAL + "empty \"password\""},
      {reality(R"("publicKey":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg")"),
       REAL + "invalid \"password\": AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg"},
      {reality(R"("publicKey":")" + key + R"(=")"), REAL + "invalid \"password\": " + key + "="},
      {reality(R"("publicKey":")" + key + R"(","shortIds":["ab"])"),
       REAL + "non-empty \"shortIds\", please use \"shortId\" instead"},
      {reality(R"("publicKey":")" + key + R"(","shortId":"0123456789abcdef01")"),
       REAL + "too long \"shortId\": 0123456789abcdef01"},
      {reality(R"("publicKey":")" + key + R"(","shortId":"abc")"), REAL + "invalid \"shortId\": abc"},
      {reality(R"("publicKey":")" + key + R"(","shortId":"zz")"), REAL + "invalid \"shortId\": zz"},
      {reality(R"("publicKey":")" + key + R"(","mldsa65Verify":")" + key + R"(")"),
       REAL + "invalid \"mldsa65Verify\": " + key},
      {reality(R"("publicKey":")" + key + R"(","spiderX":"p")"), REAL + "invalid \"spiderX\": p"},
      // VLESS
      {vless(R"({"vnext":[]})"),
       VL + "VLESS settings: \"vnext\" should have one and only one member. Multiple endpoints in \"vnext\" should use "
            "multiple VLESS outbounds and routing balancer instead"},
      {vless(R"({"vnext":[{"port":1}]})"), VL + "VLESS vnext: \"address\" is not set"},
      {vless(R"({"vnext":[{"address":"a.test","users":[{},{}]}]})"),
       VL + "VLESS vnext: \"users\" should have one and only one member. Multiple members in \"users\" should use "
            "multiple VLESS outbounds and routing balancer instead"},
      {user(R"("id":"a","level":"high")"),
       VL + "VLESS users: invalid user > cannot unmarshal string into \"level\" of type uint32"},
      {user(R"("id":"a","encryption":"none","reverse":{"tag":"r"})"),
       VL + "VLESS users: please use simplified outbound's config style to use \"reverse\""},
      {user(R"("id":"0123456789012345678901234567890","encryption":"none")"),
       VL + "invalid UUID: 0123456789012345678901234567890"},
      {user(R"("id":"","encryption":"none")"), VL + "invalid UUID: "},
      {user(R"("id":"0b3a4c5d-6e7f-4a1b-8c2d-3e4f5a6b7c8dx","encryption":"none")"),
       VL + "invalid UUID: 0b3a4c5d-6e7f-4a1b-8c2d-3e4f5a6b7c8dx"},
      {user(R"("id":"0b3a4c5d-6e7f-4a1b-8c2d-3e4f5a6b7cxd","encryption":"none")"), VL + "invalid hex digit: x"},
      {user(R"("id":"a","encryption":"none","flow":"zelt-mork")"),
       VL + "VLESS users: \"flow\" doesn't support \"zelt-mork\" in this version"},
      {user(R"("id":"a")"), VL + "VLESS users: please add/set \"encryption\":\"none\" for every user"},
      {user(R"("id":"a","encryption":"aes")"), VL + "VLESS users: unsupported \"encryption\": aes"},
      {vless(R"({"vnext":[{"address":"a.test","port":70000,"users":[{}]}]})"),
       OUTBOUND + "failed to load outbound detour config for protocol vless > invalid port range: 70000"},
      // SOCKS client
      {outbound(R"("protocol":"socks","settings":{"servers":[]})"),
       SOCKS + "SOCKS settings: \"servers\" should have one and only one member. Multiple endpoints in \"servers\" "
               "should use multiple SOCKS outbounds and routing balancer instead"},
      {outbound(R"("protocol":"socks","settings":{"servers":[{"address":"a.test","port":1,"users":[{},{}]}]})"),
       SOCKS + "SOCKS servers: \"users\" should have one member at most. Multiple members in \"users\" should use "
               "multiple SOCKS outbounds and routing balancer instead"},
      {outbound(R"("protocol":"socks","settings":{"servers":[{"address":"a.test","port":1,"users":[{"level":"x"}]}]})"),
       SOCKS + "failed to parse Socks user > cannot unmarshal string into \"level\" of type uint32"},
      {outbound(R"("protocol":"socks","settings":{"servers":[{"address":"a.test","port":1,"users":[{"pass":1}]}]})"),
       SOCKS + "failed to parse socks account > cannot unmarshal number into \"pass\" of type string"},
      // freedom
      {outbound(R"("protocol":"freedom","settings":{"domainStrategy":"often"})"), FREE + "unsupported domain strategy: often"},
      {outbound(R"("protocol":"direct","settings":{"redirect":"a.test"})"),
       OUTBOUND + "failed to build outbound handler for protocol direct > invalid redirect address: a.test: address a.test: missing port in address"},
      {outbound(R"("protocol":"freedom","settings":{"redirect":"a.test:99999"})"),
       FREE + "invalid redirect port: a.test:99999: invalid port range: 99999"},
      // blackhole
      {outbound(R"("protocol":"blackhole","settings":{"response":{}})"),
       OUTBOUND + "failed to build outbound handler for protocol blackhole > Config: Failed to parse Blackhole response "
             "config. > type not found in JSON context"},
      {outbound(R"("protocol":"block","settings":{"response":{"type":"teapot"}})"),
       OUTBOUND + "failed to build outbound handler for protocol block > Config: Failed to parse Blackhole response config. "
             "> unknown config id: teapot"},
      // routing
      {R"({"routing":{"rules":[5]}})",
       ROUTE + "invalid router rule > cannot unmarshal number into \"rules\" of type object"},
      {rule(R"("domain":["dotless:a.b"])"),
       FIELD + "failed to parse domain rule: dotless:a.b > substr in dotless rule should not contain a dot: a.b"},
      {rule(R"("domain":["geosite:cn"])"),
       FIELD + "failed to parse domain rule: geosite:cn > invalid external resource: geosite:cn"},
      {rule(R"("ip":["a.test"])"), FIELD + "invalid IP: a.test > unsupported address for router: a.test"},
      {rule(R"("ip":["10.0.0.0/x"])"), FIELD + "invalid IP: 10.0.0.0/x > invalid network mask for router: x"},
      {rule(R"("ip":["10.0.0.0/33"])"), FIELD + "invalid IP: 10.0.0.0/33 > invalid network mask for router: 33"},
      {rule(R"("ip":["::1/129"])"), FIELD + "invalid IP: ::1/129 > invalid network mask for router: 129"},
      {rule(R"("ip":["geoip:"])"), FIELD + "empty country name in rule"},
      {rule(R"("ip":["geoip:!"])"), FIELD + "empty country name in rule"},
      {rule(R"("ip":["ext:geo.dat:cn"])"), FIELD + "invalid external resource: ext:geo.dat:cn"},
      {rule(R"("sourceIP":["ext-ip:x"])"), FIELD + "invalid external resource: ext-ip:x"},
      {rule(R"("ip":5)"), FIELD + "unknown format of a string list: 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(errorOf(c.doc), c.want);
  }
}

}  // namespace
}  // namespace tessik::conf
