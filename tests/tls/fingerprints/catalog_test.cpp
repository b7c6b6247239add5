// The catalog: exactly the names of the three tables, and every one of them either completes a
// TLS 1.3 handshake with our own server, or offers no TLS 1.3 key share at all (its era spoke
// TLS 1.2 only). Plus the randomized and "random" rules. (catalog_openssl_test.cpp holds the
// same handshakes against `openssl s_server`.)
#include <gtest/gtest.h>

#include <set>

#include "../pki.h"
#include "catalog.h"
#include "hellos.h"
#include "tls/fingerprints/fingerprint.h"
#include "tls/fingerprints/ja4.h"
#include "tls/fingerprints/shape.h"

namespace orvane::tls {
namespace {

using namespace testing;

TEST(FingerprintCatalog, HoldsExactlyTheNamesOfTheThreeTables) {
  EXPECT_EQ(FingerprintNames(), allNames());
  for (const auto& name : allNames()) {
    const Fingerprint* fp = LookupFingerprint(name);
    ASSERT_NE(fp, nullptr) << name;
    EXPECT_EQ(fp->name, name);
    EXPECT_FALSE(fp->client.empty()) << name;
  }
  EXPECT_EQ(LookupFingerprint(""), LookupFingerprint("chrome"));
  // The engine's own hello is no browser's, "unsafe" names nothing, and names are lower case.
  for (const char* bad : {"hellonative", "unsafe", "Chrome", "hellochrome_999", "chrome ", "hellogolang"})
    EXPECT_EQ(LookupFingerprint(bad), nullptr) << bad;
}

// Our server, in memory; returns the client once both sides are done (or the client's error).
std::string handshakeWithOurServer(FingerprintHello built, std::vector<std::uint16_t> groups,
                                   std::unique_ptr<Connection>* out = nullptr) {
  auto client = Connection::Client(clientConfigFor(built), std::move(built.hello));
  if (!client) return client.error().message;
  ServerConfig sc;
  sc.credentials = LoadCredentials("leaf_ec");
  sc.groups = std::move(groups);
  sc.alpn = {"h2", "http/1.1"};
  auto server = Connection::Server(std::move(sc));
  for (int i = 0; i < 10; ++i) {
    server->Feed((*client)->TakeOutput());
    server->Process();
    (*client)->Feed(server->TakeOutput());
    (*client)->Process();
  }
  if (server->error()) return "server: " + server->error()->message;
  if ((*client)->error()) return "client: " + (*client)->error()->message;
  if (!(*client)->handshakeDone() || !server->handshakeDone()) return "handshake did not finish";
  const std::string ping = "ping";
  if (!(*client)->Write(ByteSpan(reinterpret_cast<const std::uint8_t*>(ping.data()), ping.size())))
    return "write failed";
  server->Feed((*client)->TakeOutput());
  server->Process();
  if (server->readable() != ping.size()) return "server read nothing";
  if (out) *out = std::move(*client);
  return "";
}

class EveryFingerprint : public ::testing::TestWithParam<std::string> {};

TEST_P(EveryFingerprint, ShakesHandsOrOffersNoTls13KeyShare) {
  const std::string& name = GetParam();
  auto built = buildFor(name);
  ASSERT_TRUE(built) << built.error().message;
  const ClientHello& ch = built->hello.hello;
  auto parsed = ParseClientHello(ByteSpan(built->hello.raw).subspan(4));
  ASSERT_TRUE(parsed) << "the wire bytes must parse";
  SCOPED_TRACE(Ja4Raw(ch));

  if (!offersTls13Share(built->hello)) {
    // An era before TLS 1.3: nothing for a REALITY client to hide its key in.
    EXPECT_EQ(ch.Find(ext::kKeyShare), nullptr);
    EXPECT_TRUE(built->hello.keyShares.empty());
    auto versions = ch.Find(ext::kSupportedVersions);
    if (versions) {
      EXPECT_EQ(std::count(versions->data.begin(), versions->data.end(), 0x04), 0);
    }
    return;
  }
  // TLS 1.3 is the highest version offered, and P-256 never leads the key shares.
  auto versions = U16s(ch.Find(ext::kSupportedVersions)->data, true);
  versions.erase(std::remove_if(versions.begin(), versions.end(), IsGrease), versions.end());
  ASSERT_FALSE(versions.empty());
  EXPECT_EQ(versions.front(), kTls13);
  EXPECT_EQ(*std::max_element(versions.begin(), versions.end()), kTls13);
  auto shares = Shares(ch);
  shares.erase(std::remove_if(shares.begin(), shares.end(), [](const auto& s) { return IsGrease(s.group); }),
               shares.end());
  ASSERT_FALSE(shares.empty());
  EXPECT_NE(shares.front().group, group::kSecp256r1);

  EXPECT_EQ(handshakeWithOurServer(fresh(name), {group::kX25519MlKem768, group::kX25519, group::kSecp256r1}), "");
}

INSTANTIATE_TEST_SUITE_P(Names, EveryFingerprint, ::testing::ValuesIn(allNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

TEST(FingerprintHello, ChromeNegotiatesH2AndAlpsSettingsAreReady) {
  auto built = buildFor("chrome");
  ASSERT_TRUE(built);
  ASSERT_EQ(built->alpsSettings.size(), 1u);
  EXPECT_EQ(built->alpsSettings[0].first, "h2");
  std::unique_ptr<Connection> client;
  ASSERT_EQ(handshakeWithOurServer(std::move(*built), {group::kX25519MlKem768}, &client), "");
  EXPECT_EQ(client->alpn(), "h2");
  EXPECT_EQ(client->keyShareGroup(), group::kX25519MlKem768);
}

// The key shares and the GREASE ECH key a hello takes from the reserve: refilled between hellos
// as a connection does once its hello is out, no key ever goes out twice, and a hello made of
// reserved shares completes its handshake.
TEST(FingerprintHello, ReservedKeySharesGoOutOnceAndShakeHands) {
  std::set<Bytes> seen;
  auto keysOf = [](const ClientHello& ch) {
    std::vector<Bytes> keys;
    for (const auto& s : Shares(ch))
      if (!IsGrease(s.group)) keys.push_back(s.key);
    const Extension* ech = ch.Find(0xfe0d);
    if (ech && ech->data.size() >= 8 + 32) keys.emplace_back(ech->data.begin() + 8, ech->data.begin() + 8 + 32);
    return keys;
  };
  for (int i = 0; i < 6; ++i) {
    auto built = buildFor("chrome");
    ASSERT_TRUE(built);
    auto keys = keysOf(built->hello.hello);
    ASSERT_EQ(keys.size(), 3u);  // the hybrid's, X25519's and the GREASE ECH's enc
    for (auto& k : keys) EXPECT_TRUE(seen.insert(k).second) << "a key share went out twice";
    if (i == 5) {
      EXPECT_EQ(handshakeWithOurServer(std::move(*built), {group::kX25519MlKem768}), "");
      EXPECT_EQ(handshakeWithOurServer(fresh("chrome"), {group::kX25519}), "");
    }
    RefillKeyShareReserve();
  }
  // After a refill the next hello's shares are ready, and new.
  auto ready = TakeReservedKeyShare(group::kX25519MlKem768);
  ASSERT_TRUE(ready);
  EXPECT_FALSE(seen.count(ready->publicShare()));
}

TEST(FingerprintHello, IpLiteralAndEmptyNamesLeaveServerNameOut) {
  for (const char* host : {"", "127.0.0.1", "::1"}) {
    auto built = BuildFingerprintHello(*LookupFingerprint("chrome"), host);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->hello.hello.Find(ext::kServerName), nullptr) << host;
    EXPECT_EQ(Ja4(built->hello.hello).substr(3, 1), "i");
  }
}

TEST(FingerprintHello, OldChromePadsTo512AndKeepsPaddingLastAfterRetry) {
  auto built = buildFor("hellochrome_83");
  ASSERT_TRUE(built);
  EXPECT_EQ(built->hello.raw.size(), 512u);
  EXPECT_EQ(built->hello.hello.extensions.back().type, ext::kPadding);
  std::unique_ptr<Connection> client;
  ASSERT_EQ(handshakeWithOurServer(std::move(*built), {group::kSecp256r1}, &client), "");
  ASSERT_TRUE(client->helloRetried());
  const ClientHelloState* second = client->clientHello();
  // A P-256 share is longer than X25519's: the padding shrinks so the hello stays at 512.
  EXPECT_EQ(second->raw.size(), 512u);
  EXPECT_EQ(second->hello.extensions.back().type, ext::kPadding);
  EXPECT_TRUE(IsGrease(second->hello.extensions[second->hello.extensions.size() - 2].type));
}

// A server's cookie joins the second hello; Chrome's closing GREASE extension stays last. (None
// of our test servers sends cookies, so the hook gets the hello as the engine hands it over.)
TEST(FingerprintHello, CookieGoesBeforeTheClosingGrease) {
  auto built = buildFor("chrome");
  ASSERT_TRUE(built);
  ClientHelloState second = std::move(built->hello);
  auto& exts = second.hello.extensions;
  const std::size_t before = exts.size();
  exts.push_back(Extension{ext::kCookie, {0, 3, 1, 2, 3}});  // where the engine puts it
  second.Serialize();
  HelloRetryInfo info{std::nullopt, true, {}};
  ASSERT_TRUE(built->onHelloRetry(info, second));
  ASSERT_EQ(exts.size(), before + 1);
  EXPECT_TRUE(IsGrease(exts.back().type));
  EXPECT_EQ(exts[exts.size() - 2].type, ext::kCookie);
  auto reparsed = ParseClientHello(ByteSpan(second.raw).subspan(4));
  ASSERT_TRUE(reparsed);
  EXPECT_EQ(ExtensionTypes(*reparsed), ExtensionTypes(second.hello));
}

// Randomized: one shape per process (drawn from its seed), whatever the seed: TLS 1.3 on top and
// P-256 never the first key share.
TEST(RandomizedFingerprints, OneShapePerProcessWithTls13OnTop) {
  for (const char* name : {"randomized", "randomizednoalpn", "hellorandomized", "hellorandomizedalpn",
                           "hellorandomizednoalpn"}) {
    SCOPED_TRACE(name);
    auto a = buildFor(name), b = buildFor(name);
    ASSERT_TRUE(a && b);
    auto typesWithoutPadding = [](const ClientHello& ch) {
      auto t = ExtensionTypes(ch);
      t.erase(std::remove(t.begin(), t.end(), ext::kPadding), t.end());
      return t;
    };
    EXPECT_EQ(typesWithoutPadding(a->hello.hello), typesWithoutPadding(b->hello.hello));
    EXPECT_EQ(Normalised(a->hello.hello.cipherSuites), Normalised(b->hello.hello.cipherSuites));
    std::string n = name;
    if (n.find("noalpn") != std::string::npos) {
      EXPECT_EQ(a->hello.hello.Find(ext::kAlpn), nullptr);
    }
    if (n == "randomized" || n == "hellorandomizedalpn") {
      EXPECT_NE(a->hello.hello.Find(ext::kAlpn), nullptr);
    }
  }
  std::set<std::string> shapes;
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    fp::HelloShape shape = fp::RandomizedShape(seed * 0x9e3779b97f4a7c15ull, seed % 2 == 0);
    ASSERT_FALSE(shape.versions.empty());
    std::vector<std::uint16_t> versions;
    for (auto v : shape.versions)
      if (v != fp::kGrease) versions.push_back(v);
    EXPECT_EQ(versions.front(), kTls13);
    EXPECT_EQ(*std::max_element(versions.begin(), versions.end()), kTls13);
    std::vector<std::uint16_t> shares;
    for (auto g : shape.keyShares)
      if (g != fp::kGrease) shares.push_back(g);
    ASSERT_FALSE(shares.empty());
    EXPECT_NE(shares.front(), group::kSecp256r1);
    auto built = fp::BuildFromShape(shape, "localhost");
    ASSERT_TRUE(built);
    shapes.insert(Ja4(built->hello.hello));
  }
  EXPECT_GT(shapes.size(), 50u) << "seeds should give many different hellos";
}

TEST(RandomFingerprint, StandsForOneModernFingerprintForTheWholeProcess) {
  const Fingerprint* random = LookupFingerprint("random");
  ASSERT_NE(random, nullptr);
  EXPECT_EQ(LookupFingerprint("random"), random);
  const fp::HelloShape* shape = &fp::ShapeOf(*random);
  bool found = false;
  for (const auto& name : kModern) {
    const Fingerprint* m = LookupFingerprint(name);
    if (&fp::ShapeOf(*m) == shape && m->client == random->client && m->version == random->version) found = true;
  }
  EXPECT_TRUE(found) << random->client << " " << random->version;
  EXPECT_EQ(&fp::ShapeOf(*LookupFingerprint("random")), shape);
}

}  // namespace
}  // namespace orvane::tls
