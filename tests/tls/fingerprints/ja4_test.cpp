// JA4 on the published examples: hellos carrying exactly the example's suites, extensions and
// signature algorithms must give the published fingerprints.
#include <gtest/gtest.h>

#include "tls/fingerprints/ja4.h"

namespace orvane::tls {
namespace {

ClientHello helloWith(std::vector<std::uint16_t> suites, std::vector<std::uint16_t> extTypes,
                      std::vector<std::uint16_t> sigAlgs, std::vector<std::uint16_t> versions, std::string alpn) {
  ClientHello ch;
  ch.cipherSuites = std::move(suites);
  for (auto t : extTypes) {
    Bytes body;
    if (t == ext::kSignatureAlgorithms) body = SerializeU16List16(sigAlgs);
    if (t == ext::kSupportedVersions) body = SerializeU16List8(versions);
    if (t == ext::kAlpn) body = SerializeProtocolList({alpn, "http/1.1"});
    if (t == ext::kServerName) body = SerializeServerName("example.com");
    ch.extensions.push_back(Extension{t, body});
  }
  return ch;
}

struct Example {
  const char* what;
  ClientHello hello;
  const char* ja4;
  const char* raw;
};

TEST(Ja4, PublishedExamples) {
  std::vector<Example> examples;
  // JA4's own published example (a Chrome hello of its day), with GREASE values mixed in that
  // must not count anywhere.
  examples.push_back(
      {"JA4's example",
       helloWith({0x1a1a, 0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc013, 0xc014,
                  0x009c, 0x009d, 0x002f, 0x0035},
                 {0x2a2a, 0x0000, 0x0017, 0xff01, 0x000a, 0x000b, 0x0023, 0x0010, 0x0005, 0x000d, 0x0012, 0x0033,
                  0x002d, 0x002b, 0x001b, 0x4469, 0x3a3a, 0x0015},
                 {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601}, {0x4a4a, 0x0304, 0x0303}, "h2"),
       "t13d1516h2_8daaf6152771_e5627efa2ab1",
       "t13d1516h2_002f,0035,009c,009d,1301,1302,1303,c013,c014,c02b,c02c,c02f,c030,cca8,cca9_0005,000a,000b,000d,"
       "0012,0015,0017,001b,0023,002b,002d,0033,4469,ff01_0403,0804,0401,0503,0805,0501,0806,0601"});
  // A published reading of a hello with the renegotiation SCSV among its suites; the signature
  // algorithms keep their wire order.
  examples.push_back(
      {"with SCSV",
       helloWith({0x1302, 0x1303, 0x1301, 0xc02c, 0xc030, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0x00ff},
                 {0x0000, 0x000b, 0x000a, 0x0023, 0x0010, 0x0017, 0x000d, 0x002b, 0x002d, 0x0033, 0x0005},
                 {0x0503, 0x0403, 0x0807, 0x0806, 0x0805, 0x0804, 0x0601, 0x0501, 0x0401}, {0x0304, 0x0303}, "h2"),
       "t13d1011h2_61a7ad8aa9b6_3fcd1a44f3e3",
       "t13d1011h2_00ff,1301,1302,1303,c02b,c02c,c02f,c030,cca8,cca9_0005,000a,000b,000d,0017,0023,002b,002d,0033_"
       "0503,0403,0807,0806,0805,0804,0601,0501,0401"});
  for (const auto& e : examples) {
    SCOPED_TRACE(e.what);
    EXPECT_EQ(Ja4Raw(e.hello), e.raw);
    EXPECT_EQ(Ja4(e.hello), e.ja4);
  }
}

TEST(Ja4, VersionSniAndAlpnFields) {
  struct Case {
    const char* what;
    ClientHello hello;
    const char* prefix;
  };
  std::vector<Case> cases;
  // No supported_versions: the legacy version counts; no SNI is "i"; no ALPN is "00".
  cases.push_back({"tls12", helloWith({0xc02b}, {0x000d}, {0x0403}, {}, ""), "t12i010100"});
  // ALPN whose first or last byte is not alphanumeric: first and last hex digits instead.
  cases.push_back({"odd alpn", helloWith({0x1301}, {0x0010, 0x002b}, {}, {0x0304}, "\xab\xcd"), "t13i0102ad"});
  cases.push_back({"http/1.1 first", helloWith({0x1301}, {0x0000, 0x0010}, {}, {}, "http/1.1"), "t12d0102h1"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Ja4(c.hello).substr(0, 10), c.prefix);
  }
  // No signature algorithms: the extension list is hashed without a trailing underscore.
  ClientHello bare = helloWith({0x1301}, {0x000a}, {}, {}, "");
  EXPECT_EQ(Ja4Raw(bare), "t12i010100_1301_000a");
}

}  // namespace
}  // namespace orvane::tls
