// Our "chrome" and "firefox" hellos against what the real browsers sent on loopback (data/*.hellos,
// made by tools/fingerprint-capture/capture): the same JA4, the same extensions with the same
// bodies once the random parts are masked, the same shuffle invariants, sizes in the same range,
// and the same second hello after a HelloRetryRequest.
#include <gtest/gtest.h>

#include <set>

#include "../pki.h"
#include "hellos.h"
#include "tls/fingerprints/fingerprint.h"
#include "tls/fingerprints/ja4.h"

namespace orvane::tls {
namespace {

using namespace testing;

constexpr int kBuilds = 24;

CapturedHello build(const char* name) {
  auto built = BuildFingerprintHello(*LookupFingerprint(name), "fp.test");
  if (!built) throw std::runtime_error(built.error().message);
  return CapturedHello{built->hello.raw, built->hello.hello};
}

struct Range {
  std::size_t lo = SIZE_MAX, hi = 0;
  void Add(std::size_t v) { lo = std::min(lo, v), hi = std::max(hi, v); }
  bool Holds(std::size_t v) const { return v >= lo && v <= hi; }
};

// What every hello of a browser shares, checked on the capture and on ours alike.
void expectSameAsCapture(const Golden& golden, const char* name, bool echAeadVaries) {
  ASSERT_GE(golden.hellos.size(), 3u);
  std::set<std::string> ja4s;
  std::set<std::uint16_t> aeads;
  Range size, ech;
  for (const auto& c : golden.hellos) {
    ja4s.insert(Ja4(c.hello));
    size.Add(c.raw.size());
    ech.Add(EchPayloadLength(c.hello));
    if (const Extension* e = c.hello.Find(0xfe0d)) aeads.insert(static_cast<std::uint16_t>(e->data[3] << 8 | e->data[4]));
  }
  ASSERT_EQ(ja4s.size(), 1u) << "the capture itself should have one JA4";
  const ClientHello& ref = golden.hellos.front().hello;
  for (int i = 0; i < kBuilds; ++i) {
    CapturedHello ours = build(name);
    SCOPED_TRACE(Ja4Raw(ours.hello));
    EXPECT_EQ(Ja4(ours.hello), *ja4s.begin());
    EXPECT_EQ(Normalised(ours.hello.cipherSuites), Normalised(ref.cipherSuites));
    EXPECT_EQ(ours.hello.sessionId.size(), ref.sessionId.size());
    EXPECT_EQ(MaskedExtensions(ours.hello, echAeadVaries), MaskedExtensions(ref, echAeadVaries));
    EXPECT_TRUE(size.Holds(ours.raw.size())) << ours.raw.size() << " not in " << size.lo << ".." << size.hi;
    EXPECT_TRUE(ech.Holds(EchPayloadLength(ours.hello))) << EchPayloadLength(ours.hello);
    if (const Extension* e = ours.hello.Find(0xfe0d)) {
      EXPECT_TRUE(aeads.count(static_cast<std::uint16_t>(e->data[3] << 8 | e->data[4])));
    }
  }
}

// Chrome's shape: GREASE first in every list and as the first and last extension (two different
// values), the post-quantum share before X25519, and an extension order that changes per hello.
void expectChromeShape(const std::vector<CapturedHello>& hellos) {
  std::set<std::vector<std::uint16_t>> orders;
  for (const auto& c : hellos) {
    const ClientHello& ch = c.hello;
    ASSERT_GE(ch.extensions.size(), 3u);
    const Extension& first = ch.extensions.front();
    const Extension& last = ch.extensions.back();
    EXPECT_TRUE(IsGrease(first.type) && first.data.empty());
    EXPECT_TRUE(IsGrease(last.type) && last.data == Bytes{0});
    EXPECT_NE(first.type, last.type);
    EXPECT_TRUE(IsGrease(ch.cipherSuites.front()));
    EXPECT_TRUE(IsGrease(U16s(ch.Find(ext::kSupportedGroups)->data, false).front()));
    EXPECT_TRUE(IsGrease(U16s(ch.Find(ext::kSupportedVersions)->data, true).front()));
    EXPECT_TRUE(IsGrease(U16s(ch.Find(ext::kSignatureAlgorithms)->data, false).front()));
    auto shares = Shares(ch);
    ASSERT_EQ(shares.size(), 3u);
    EXPECT_TRUE(IsGrease(shares[0].group) && shares[0].key == Bytes{0});
    EXPECT_EQ(shares[0].group, U16s(ch.Find(ext::kSupportedGroups)->data, false).front());
    EXPECT_EQ(shares[1].group, group::kX25519MlKem768);
    EXPECT_EQ(shares[2].group, group::kX25519);
    for (std::size_t i = 1; i + 1 < ch.extensions.size(); ++i) EXPECT_FALSE(IsGrease(ch.extensions[i].type));
    orders.insert(ExtensionTypes(ch));
  }
  EXPECT_GE(orders.size(), std::min<std::size_t>(hellos.size(), 3)) << "the extension order should change";
}

TEST(CapturedChromium, OurChromeMatchesIt) {
  expectSameAsCapture(ReadGolden("chromium"), "chrome", false);
}

TEST(CapturedChromium, ShuffleAndGreaseInvariantsHoldForItAndForUs) {
  Golden golden = ReadGolden("chromium");
  {
    SCOPED_TRACE("capture");
    expectChromeShape(golden.hellos);
  }
  std::vector<CapturedHello> ours;
  for (int i = 0; i < kBuilds; ++i) ours.push_back(build("chrome"));
  SCOPED_TRACE("ours");
  expectChromeShape(ours);
}

// The second hello differs from the first only in its key share: the requested group's alone,
// with no GREASE share; order, GREASE values and the ECH bytes stay.
void expectRetryShape(const ClientHello& first, const ClientHello& second, std::uint16_t group) {
  EXPECT_EQ(second.random, first.random);
  EXPECT_EQ(second.sessionId, first.sessionId);
  EXPECT_EQ(second.cipherSuites, first.cipherSuites);
  ASSERT_EQ(second.extensions.size(), first.extensions.size());
  for (std::size_t i = 0; i < first.extensions.size(); ++i) {
    EXPECT_EQ(second.extensions[i].type, first.extensions[i].type);
    if (first.extensions[i].type != ext::kKeyShare) {
      EXPECT_EQ(second.extensions[i].data, first.extensions[i].data);
    }
  }
  auto shares = Shares(second);
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_EQ(shares[0].group, group);
}

// Our fingerprint's first and second hello, against our server when it wants a share of `group`.
std::pair<ClientHello, ClientHello> retryWithOurServer(const char* name, std::uint16_t group) {
  auto built = BuildFingerprintHello(*LookupFingerprint(name), "localhost");
  if (!built) throw std::runtime_error(built.error().message);
  ClientHello first = built->hello.hello;
  ClientConfig cc;
  cc.serverName = "localhost";
  cc.trust = TestRoots();
  cc.onHelloRetry = built->onHelloRetry;
  cc.keepHello = true;
  auto client = Connection::Client(std::move(cc), std::move(built->hello));
  if (!client) throw std::runtime_error(client.error().message);
  ServerConfig sc;
  sc.credentials = LoadCredentials("leaf_ec");
  sc.groups = {group};
  auto server = Connection::Server(std::move(sc));
  for (int i = 0; i < 10; ++i) {
    server->Feed((*client)->TakeOutput());
    server->Process();
    (*client)->Feed(server->TakeOutput());
    (*client)->Process();
  }
  EXPECT_TRUE((*client)->handshakeDone()) << ((*client)->error() ? (*client)->error()->message : "");
  EXPECT_TRUE((*client)->helloRetried());
  EXPECT_EQ((*client)->keyShareGroup(), group);
  return {first, (*client)->clientHello()->hello};
}

// Apart from the name (and the ECH AEAD where the browser draws it), our second hello is the
// browser's second hello, masked.
void expectSecondHelloLikeCaptured(const ClientHello& ours, const ClientHello& captured, bool echAeadVaries) {
  auto withoutName = [echAeadVaries](const ClientHello& ch) {
    auto m = MaskedExtensions(ch, echAeadVaries);
    m.erase(std::remove_if(m.begin(), m.end(), [](const auto& p) { return p.first == ext::kServerName; }), m.end());
    return m;
  };
  EXPECT_EQ(withoutName(ours), withoutName(captured));
}

TEST(CapturedChromium, SecondHelloAfterRetryKeepsTheShape) {
  Golden golden = ReadGolden("chromium");
  ASSERT_FALSE(golden.retries.empty());
  const auto& [capturedFirst, capturedSecond] = golden.retries.front();
  {
    SCOPED_TRACE("capture");
    expectRetryShape(capturedFirst.hello, capturedSecond.hello, group::kSecp256r1);
  }
  // Our server asks for P-256, which "chrome" lists but sends no share for.
  auto [first, second] = retryWithOurServer("chrome", group::kSecp256r1);
  SCOPED_TRACE("ours");
  expectRetryShape(first, second, group::kSecp256r1);
  expectSecondHelloLikeCaptured(second, capturedSecond.hello, false);
}

TEST(CapturedFirefox, OurFirefoxMatchesItInOrderToo) {
  Golden golden = ReadGolden("firefox");
  expectSameAsCapture(golden, "firefox", true);
  for (int i = 0; i < kBuilds; ++i)
    EXPECT_EQ(ExtensionTypes(build("firefox").hello), ExtensionTypes(golden.hellos.front().hello));
  for (const auto& c : golden.hellos) EXPECT_EQ(ExtensionTypes(c.hello), ExtensionTypes(golden.hellos.front().hello));
}

TEST(CapturedFirefox, SecondHelloAfterRetryKeepsTheShape) {
  Golden golden = ReadGolden("firefox");
  ASSERT_FALSE(golden.retries.empty());
  const auto& [capturedFirst, capturedSecond] = golden.retries.front();
  {
    SCOPED_TRACE("capture");
    expectRetryShape(capturedFirst.hello, capturedSecond.hello, group::kSecp384r1);
  }
  // P-384 is the first group Firefox lists without sending a share for it.
  auto [first, second] = retryWithOurServer("firefox", group::kSecp384r1);
  SCOPED_TRACE("ours");
  expectRetryShape(first, second, group::kSecp384r1);
  expectSecondHelloLikeCaptured(second, capturedSecond.hello, true);
}

}  // namespace
}  // namespace orvane::tls
