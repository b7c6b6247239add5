// Our client against our server, in memory: every suite, group and key type, HelloRetryRequest,
// record_size_limit, KeyUpdate, certificate checks and the Vision access to the buffers.
#include <gtest/gtest.h>

#include <map>

#include "crypto/x25519.h"
#include "pki.h"
#include "tls/cert_compression.h"
#include "tls/connection.h"

namespace orvane::tls {
namespace {

using testing::LoadCredentials;
using testing::TestRoots;

using SecretLog = std::map<std::string, Bytes>;

// The returned observer keeps a reference, so the log must outlive the connection that uses it. A
// label seen again overwrites its old entry, which leaves the latest secret after a key update.
SecretObserver logTo(SecretLog& log) {
  return [&log](std::string_view label, ByteSpan, ByteSpan secret) {
    log[std::string(label)] = Bytes(secret.begin(), secret.end());
  };
}

struct Pair {
  std::unique_ptr<Connection> client, server;

  // Moves bytes both ways until neither side has anything to say.
  void Shuttle() {
    // The cap of 20 rounds keeps a test from hanging if the two sides never stop answering each
    // other.
    for (int i = 0; i < 20; ++i) {
      // Both outputs are taken before either is fed, so an answer produced in this round travels
      // in the next one. Process() results are not looked at here; tests check error() or
      // handshakeDone() afterwards.
      Bytes c = client->TakeOutput(), s = server->TakeOutput();
      if (c.empty() && s.empty()) return;
      server->Feed(c);
      server->Process();
      client->Feed(s);
      client->Process();
    }
  }
};

ClientConfig clientConfig(std::string name = "localhost") {
  ClientConfig c;
  c.serverName = std::move(name);
  c.trust = TestRoots();
  c.keepHello = true;  // the cases read what was sent
  return c;
}

ServerConfig serverConfig(const std::string& leaf = "leaf_ec") {
  ServerConfig s;
  s.credentials = LoadCredentials(leaf);
  return s;
}

Pair makePair(ClientConfig cc, ServerConfig sc, PlainHelloOptions ho = {}) {
  // An unset name in the hello options follows the name the client will verify, and it has to be
  // read before cc is moved away below.
  if (ho.serverName.empty()) ho.serverName = cc.serverName;
  auto hello = BuildPlainClientHello(ho);
  EXPECT_TRUE(hello);
  auto client = Connection::Client(std::move(cc), std::move(*hello));
  EXPECT_TRUE(client);
  return Pair{std::move(*client), Connection::Server(std::move(sc))};
}

// Sized by readable(), so it takes just the plaintext already decrypted and gives an empty string
// when there is none.
std::string readAll(Connection& c) {
  std::string s(c.readable(), '\0');
  c.Read(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(s.data()), s.size()));
  return s;
}

// The span points into the caller's characters, which must stay alive while it is in use.
ByteSpan text(std::string_view s) { return ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

struct Case {
  std::uint16_t suite, group;
  const char* leaf;
};

class Handshake : public ::testing::TestWithParam<Case> {};

TEST_P(Handshake, CompletesAndCarriesData) {
  const Case& k = GetParam();
  SecretLog clientLog, serverLog;
  auto cc = clientConfig();
  cc.testSecretObserver = logTo(clientLog);
  cc.keepHello = false;
  auto sc = serverConfig(k.leaf);
  sc.testSecretObserver = logTo(serverLog);
  PlainHelloOptions ho;
  ho.cipherSuites = {k.suite};
  ho.keyShareGroups = {k.group};
  ho.groups = {group::kX25519MlKem768, group::kX25519, group::kSecp256r1};
  Pair p = makePair(std::move(cc), std::move(sc), ho);
  p.Shuttle();
  ASSERT_TRUE(p.client->handshakeDone()) << (p.client->error() ? p.client->error()->message : "");
  ASSERT_TRUE(p.server->handshakeDone()) << (p.server->error() ? p.server->error()->message : "");
  EXPECT_EQ(p.client->cipherSuite(), k.suite);
  EXPECT_EQ(p.client->keyShareGroup(), k.group);
  EXPECT_FALSE(p.client->helloRetried());
  EXPECT_EQ(clientLog, serverLog);
  EXPECT_EQ(clientLog.size(), 5u);
  // The hello (private keys and all) does not outlive the handshake.
  EXPECT_EQ(p.client->clientHello(), nullptr);

  ASSERT_TRUE(p.client->Write(text("ping")));
  ASSERT_TRUE(p.server->Write(text("pong")));
  p.Shuttle();
  EXPECT_EQ(readAll(*p.server), "ping");
  EXPECT_EQ(readAll(*p.client), "pong");
}

// The rows are a selection, not the full product: each of the three suites, three groups and three
// leaf types appears at least once.
INSTANTIATE_TEST_SUITE_P(
    SuitesGroupsKeys, Handshake,
    ::testing::Values(Case{suite::kAes128GcmSha256, group::kX25519, "leaf_ec"},
                      Case{suite::kAes256GcmSha384, group::kSecp256r1, "leaf_rsa"},
                      Case{suite::kChaCha20Poly1305Sha256, group::kX25519, "leaf_ed25519"},
                      Case{suite::kAes256GcmSha384, group::kX25519, "leaf_ec"},
                      Case{suite::kAes128GcmSha256, group::kX25519MlKem768, "leaf_ed25519"}));

TEST(Engine, HybridShareExposesItsX25519Half) {
  auto k = KeySharePrivate::Generate(group::kX25519MlKem768);
  ASSERT_TRUE(k);
  // The ML-KEM-768 encapsulation key takes 1184 bytes and the X25519 key 32, 1216 in all. The
  // server answers with a 1088-byte ciphertext plus its own 32 bytes, 1120 in all.
  ASSERT_EQ(k->publicShare().size(), 1184u + 32);
  // Recomputing the public key from the exposed private key proves that it belongs to the share
  // actually sent.
  auto x = crypto::X25519FromPrivate(k->x25519Private());
  ASSERT_TRUE(x);
  // The X25519 public key is the last 32 bytes of the share (ML-KEM part first).
  EXPECT_TRUE(std::equal(x->publicKey.begin(), x->publicKey.end(), k->publicShare().end() - 32));
  auto server = ServerExchange(group::kX25519MlKem768, k->publicShare());
  ASSERT_TRUE(server);
  EXPECT_EQ(server->serverShare.size(), 1088u + 32);
  auto secret = k->Derive(server->serverShare);
  ASSERT_TRUE(secret);
  EXPECT_EQ(*secret, server->sharedSecret);
  // Two 32-byte secrets, one from each algorithm, are joined.
  EXPECT_EQ(secret->size(), 64u);
  // A share of the wrong length is the peer's fault, not a crash.
  EXPECT_EQ(k->Derive(ByteSpan(server->serverShare).first(100)).error().alert, AlertDescription::kIllegalParameter);
}

TEST(Engine, ServerAnswersWithTheX25519PairMadeAhead) {
  for (auto g : {group::kX25519, group::kX25519MlKem768}) {
    SCOPED_TRACE(g);
    auto k = KeySharePrivate::Generate(g);
    ASSERT_TRUE(k);
    auto ahead = crypto::X25519Generate();
    auto server = ServerExchange(g, k->publicShare(), &ahead);
    ASSERT_TRUE(server);
    // The share's X25519 part (all of it, or the hybrid's last 32 bytes) is the pair's public half.
    EXPECT_TRUE(std::equal(ahead.publicKey.begin(), ahead.publicKey.end(), server->serverShare.end() - 32));
    auto secret = k->Derive(server->serverShare);
    ASSERT_TRUE(secret);
    EXPECT_EQ(*secret, server->sharedSecret);
  }
}

TEST(Engine, HelloRetryRequestMovesToTheServersGroup) {
  auto sc = serverConfig();
  // The server accepts only secp256r1 while the client sends a share only for X25519, which forces
  // the retry.
  sc.groups = {group::kSecp256r1};
  PlainHelloOptions ho;
  ho.keyShareGroups = {group::kX25519};
  Pair p = makePair(clientConfig(), std::move(sc), ho);
  // Copied before the handshake runs, so the later comparison is with the first hello's value and
  // not with state changed by the retry.
  Bytes firstRandom(p.client->clientHello()->hello.random.begin(), p.client->clientHello()->hello.random.end());
  p.Shuttle();
  ASSERT_TRUE(p.client->handshakeDone()) << p.client->error()->message;
  EXPECT_TRUE(p.client->helloRetried());
  EXPECT_EQ(p.client->keyShareGroup(), group::kSecp256r1);
  // The second hello keeps the random; the new share's private key (which the completed
  // handshake used) does not outlive the handshake.
  const ClientHelloState* ch = p.client->clientHello();
  EXPECT_EQ(Bytes(ch->hello.random.begin(), ch->hello.random.end()), firstRandom);
  EXPECT_EQ(ch->FindKeyShare(group::kSecp256r1), nullptr);
  EXPECT_TRUE(ch->keyShares.empty());
}

// A fingerprinted client reshapes its second hello; both transcripts agree on what the hook made
// (the Finished messages check that), and a hook that drops the requested share fails the
// handshake instead of sending a hello the client cannot complete.
TEST(Engine, HelloRetryHookShapesTheSecondHello) {
  auto sc = serverConfig();
  sc.groups = {group::kSecp256r1};
  auto cc = clientConfig();
  std::optional<std::uint16_t> asked;
  cc.onHelloRetry = [&](const HelloRetryInfo& info, ClientHelloState& second) -> Status {
    asked = info.selectedGroup;
    // A HelloRetryRequest is encoded as a ServerHello message in TLS 1.3, hence this type byte.
    EXPECT_EQ(info.helloRetryRequest[0], static_cast<std::uint8_t>(HandshakeType::kServerHello));
    second.hello.extensions.push_back(Extension{ext::kPadding, Bytes(37, 0)});
    // The extension was added to the structured hello, so it has to be serialized again for the
    // encoded message to carry it.
    second.Serialize();
    return Ok{};
  };
  PlainHelloOptions ho;
  ho.keyShareGroups = {group::kX25519};
  Pair p = makePair(std::move(cc), std::move(sc), ho);
  p.Shuttle();
  ASSERT_TRUE(p.client->handshakeDone()) << p.client->error()->message;
  // asked starts out empty, so this also fails if the hook was never called.
  EXPECT_EQ(asked, group::kSecp256r1);
  ASSERT_NE(p.client->clientHello()->hello.Find(ext::kPadding), nullptr);
  EXPECT_EQ(p.client->clientHello()->hello.Find(ext::kPadding)->data.size(), 37u);

  auto sc2 = serverConfig();
  sc2.groups = {group::kSecp256r1};
  auto cc2 = clientConfig();
  cc2.onHelloRetry = [](const HelloRetryInfo&, ClientHelloState& second) -> Status {
    second.keyShares.clear();  // the key for the requested group is gone
    return Ok{};
  };
  Pair bad = makePair(std::move(cc2), std::move(sc2), ho);
  bad.Shuttle();
  ASSERT_TRUE(bad.client->error());
  EXPECT_EQ(bad.client->error()->message, "second ClientHello lost the requested key share");
}

TEST(Engine, RecordSizeLimitBoundsEachDirection) {
  auto sc = serverConfig();
  // Each side's limit binds the other side's sending: the server's 512 caps what the client
  // writes, and the client's 256 caps what the server writes.
  sc.recordSizeLimit = 512;
  PlainHelloOptions ho;
  ho.recordSizeLimit = 256;
  Pair p = makePair(clientConfig(), std::move(sc), ho);
  p.Shuttle();
  ASSERT_TRUE(p.client->handshakeDone());
  // One byte of each limit goes to the content type, leaving 511 and 255 for data. So 3000 bytes
  // need at least 6 records up and 12 down.
  std::string big(3000, 'x');
  ASSERT_TRUE(p.client->Write(text(big)));
  ASSERT_TRUE(p.server->Write(text(big)));
  auto maxRecord = [](const Bytes& wire) {
    std::size_t most = 0;
    // Walks the records by their five-byte headers, whose bytes 3 and 4 hold the body length, high
    // byte first. Length bytes 0x02 0x10 give 528, so the next header starts 533 bytes further on.
    for (std::size_t i = 0; i + 5 <= wire.size(); i += 5 + (wire[i + 3] << 8 | wire[i + 4]))
      most = std::max<std::size_t>(most, wire[i + 3] << 8 | wire[i + 4]);
    return most;
  };
  Bytes up = p.client->TakeOutput(), down = p.server->TakeOutput();
  EXPECT_EQ(maxRecord(up), 512u + 16);   // limit counts the inner content type; plus the tag
  EXPECT_EQ(maxRecord(down), 256u + 16);
  // The output was taken for measuring, so it is handed over by hand instead of through Shuttle().
  p.server->Feed(up);
  ASSERT_TRUE(p.server->Process());
  p.client->Feed(down);
  ASSERT_TRUE(p.client->Process());
  EXPECT_EQ(readAll(*p.server), big);
  EXPECT_EQ(readAll(*p.client), big);
}

TEST(Engine, KeyUpdateRequestedBothWays) {
  SecretLog clientLog, serverLog;
  auto cc = clientConfig();
  cc.testSecretObserver = logTo(clientLog);
  auto sc = serverConfig();
  sc.testSecretObserver = logTo(serverLog);
  Pair p = makePair(std::move(cc), std::move(sc));
  p.Shuttle();
  // true asks the peer to update its sending key too. The write that follows goes out under the
  // client's new key, so the server can read it only if it switched as well.
  ASSERT_TRUE(p.client->KeyUpdate(true));
  ASSERT_TRUE(p.client->Write(text("after client update")));
  p.Shuttle();
  EXPECT_EQ(readAll(*p.server), "after client update");
  // The server answered the request with its own update.
  EXPECT_EQ(clientLog["SERVER_TRAFFIC_SECRET_N"], serverLog["SERVER_TRAFFIC_SECRET_N"]);
  // Looking up a missing label inserts an empty value, so two absent secrets would compare equal;
  // this rules that out.
  EXPECT_FALSE(clientLog["SERVER_TRAFFIC_SECRET_N"].empty());
  // The server's sending key already changed once in its answer, so this is its second update, and
  // false asks for none in return.
  ASSERT_TRUE(p.server->KeyUpdate(false));
  ASSERT_TRUE(p.server->Write(text("after server update")));
  p.Shuttle();
  EXPECT_EQ(readAll(*p.client), "after server update");
}

TEST(Engine, PeerCertificateCallbackSeesHellosAndCanRefuse) {
  auto cc = clientConfig();
  Bytes seenHello, seenServerHello;
  std::uint16_t seenGroup = 0;
  std::size_t seenChain = 0;
  // Copies what it is shown for the checks after the handshake, then refuses, which must end the
  // handshake with this alert and message.
  cc.onPeerCertificate = [&](const PeerCertificateInfo& info) -> Status {
    seenHello.assign(info.clientHello.begin(), info.clientHello.end());
    seenServerHello.assign(info.serverHello.begin(), info.serverHello.end());
    seenGroup = info.serverGroup;
    seenChain = info.chain.size();
    return MakeError(AlertDescription::kBadCertificate, "refused by callback");
  };
  Pair p = makePair(std::move(cc), serverConfig());
  Bytes sentHello = p.client->clientHello()->raw;
  p.Shuttle();
  ASSERT_TRUE(p.client->error());
  EXPECT_EQ(p.client->error()->message, "refused by callback");
  EXPECT_EQ(seenHello, sentHello);
  // 2 is the handshake type of a ServerHello, so the callback gets the message with its header.
  EXPECT_EQ(seenServerHello.at(0), 2);
  EXPECT_EQ(seenGroup, group::kX25519);
  EXPECT_EQ(seenChain, 2u);
  // The server learns why, through the (encrypted) alert.
  ASSERT_TRUE(p.server->error());
  // fromPeer tells an alert that was received from an error the server found itself.
  EXPECT_TRUE(p.server->error()->fromPeer);
  EXPECT_EQ(p.server->error()->alert, AlertDescription::kBadCertificate);
}

TEST(Engine, ChainVerificationFailures) {
  struct Failure {
    const char* leaf;
    const char* name;
    bool dropIntermediate;
    AlertDescription alert;
  } cases[] = {
      {"leaf_other", "localhost", false, AlertDescription::kBadCertificate},  // wrong name
      {"leaf_ec", "127.0.0.2", false, AlertDescription::kBadCertificate},     // wrong IP
      {"leaf_ec", "localhost", true, AlertDescription::kUnknownCa},           // missing intermediate
      {"leaf_rogue", "localhost", false, AlertDescription::kUnknownCa},       // untrusted root
  };
  for (const auto& f : cases) {
    SCOPED_TRACE(std::string(f.leaf) + " " + f.name);
    auto sc = serverConfig(f.leaf);
    if (f.dropIntermediate) {
      auto creds = LoadCredentials(f.leaf);
      auto key = crypto::PrivateKey::FromPem(testing::ReadFile(testing::PkiPath(std::string(f.leaf) + ".key")));
      // Sends only the leaf, chain[0], with its matching key. The signature is still good, so the
      // failure comes from the gap in the chain.
      sc.credentials = std::make_shared<const ServerCredentials>(ServerCredentials{{creds->chain[0]}, std::move(*key)});
    }
    Pair p = makePair(clientConfig(f.name), std::move(sc));
    p.Shuttle();
    ASSERT_TRUE(p.client->error());
    EXPECT_EQ(p.client->error()->alert, f.alert) << p.client->error()->message;
    EXPECT_FALSE(p.client->handshakeDone());
  }
  // The IP literal of the leaf's subjectAltName passes.
  Pair ok = makePair(clientConfig("127.0.0.1"), serverConfig());
  ok.Shuttle();
  EXPECT_TRUE(ok.client->handshakeDone());
}

TEST(Engine, ExpiredCertificateIsRefused) {
  auto chain = CertificateChain::Parse(testing::LoadChainDer(testing::PkiPath("leaf_ec_chain.pem")));
  ASSERT_TRUE(chain);
  auto roots = TestRoots();
  // The same chain and name pass without a set time, so the failure below comes from the date
  // alone.
  EXPECT_TRUE(VerifyChain(*chain, *roots, VerifyOptions{"localhost", std::nullopt}));
  // 101 years of 365 days are 3185136000 seconds, more than a 32-bit int holds; starting from
  // time_t{101} keeps the whole product in time_t.
  auto later = VerifyChain(*chain, *roots, VerifyOptions{"localhost", std::time(nullptr) + std::time_t{101} * 365 * 86400});
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().alert, AlertDescription::kCertificateExpired);
}

TEST(Engine, CertificateVerifyWithTheWrongKeyFails) {
  auto sc = serverConfig();
  auto wrongKey = crypto::PrivateKey::FromPem(testing::ReadFile(testing::PkiPath("leaf_other.key")));
  // The chain itself is valid for localhost, but the key belongs to another leaf. The handshake
  // therefore gets past the certificate and fails on the signature made with that key.
  sc.credentials = std::make_shared<const ServerCredentials>(
      ServerCredentials{LoadCredentials("leaf_ec")->chain, std::move(*wrongKey)});
  Pair p = makePair(clientConfig(), std::move(sc));
  p.Shuttle();
  ASSERT_TRUE(p.client->error());
  EXPECT_EQ(p.client->error()->alert, AlertDescription::kDecryptError);
}

TEST(Engine, CompressedCertificatesEveryAlgorithm) {
  for (std::uint16_t alg : {certcomp::kZlib, certcomp::kBrotli, certcomp::kZstd}) {
    SCOPED_TRACE(alg);
    auto sc = serverConfig("leaf_rsa");
    sc.certCompression = alg;
    PlainHelloOptions ho;
    // The client offers all three each time, so whichever one the server is set to use has been
    // advertised.
    ho.certCompression = {certcomp::kBrotli, certcomp::kZlib, certcomp::kZstd};
    Pair p = makePair(clientConfig(), std::move(sc), ho);
    p.Shuttle();
    EXPECT_TRUE(p.client->handshakeDone()) << (p.client->error() ? p.client->error()->message : "");
  }
}

TEST(Engine, DecompressionChecksTheDeclaredLength) {
  Bytes plain(1000, 'a');
  auto z = CompressCertificate(certcomp::kZstd, plain);
  ASSERT_TRUE(z);
  // The exact length succeeds first, so the refusals below are due to the length given: one byte
  // too few, one too many, then far too large.
  EXPECT_TRUE(DecompressCertificate(certcomp::kZstd, *z, 1000));
  for (std::uint16_t alg : {certcomp::kZlib, certcomp::kBrotli, certcomp::kZstd}) {
    auto c = CompressCertificate(alg, plain);
    ASSERT_TRUE(c);
    EXPECT_FALSE(DecompressCertificate(alg, *c, 999)) << alg;
    EXPECT_FALSE(DecompressCertificate(alg, *c, 1001)) << alg;
    EXPECT_FALSE(DecompressCertificate(alg, *c, 1 << 24)) << alg;  // above the cap: refused before inflating
  }
}

TEST(Engine, ByteByByteDeliveryStillCompletes) {
  Pair p = makePair(clientConfig(), serverConfig());
  Bytes ch = p.client->TakeOutput();
  for (auto b : ch) {
    p.server->Feed(ByteSpan(&b, 1));
    // An incomplete record is not an error: Process() has to succeed and wait after each single
    // byte.
    ASSERT_TRUE(p.server->Process());
  }
  Bytes flight = p.server->TakeOutput();
  for (auto b : flight) {
    p.client->Feed(ByteSpan(&b, 1));
    ASSERT_TRUE(p.client->Process());
  }
  // Only the client is checked, because its last flight is still in its output and has not been
  // fed to the server.
  EXPECT_TRUE(p.client->handshakeDone());
}

TEST(Engine, TamperedRecordIsBadRecordMac) {
  Pair p = makePair(clientConfig(), serverConfig());
  p.Shuttle();
  ASSERT_TRUE(p.server->Write(text("secret")));
  Bytes wire = p.server->TakeOutput();
  // Index 8 lies past the five-byte header, in the encrypted body. The record length stays right
  // and only authentication can fail.
  wire[8] ^= 1;
  p.client->Feed(wire);
  auto s = p.client->Process();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().alert, AlertDescription::kBadRecordMac);
  EXPECT_EQ(p.client->readable(), 0u);
  // The client told the server.
  p.server->Feed(p.client->TakeOutput());
  // The alert from the client makes the server's Process() fail too.
  EXPECT_FALSE(p.server->Process());
}

// Records per wire: the length fields of consecutive records.
std::vector<std::size_t> recordLengths(const Bytes& wire) {
  std::vector<std::size_t> lengths;
  for (std::size_t i = 0; i + 5 <= wire.size(); i += 5 + (wire[i + 3] << 8 | wire[i + 4]))
    lengths.push_back(wire[i + 3] << 8 | wire[i + 4]);
  return lengths;
}

TEST(Engine, GatheredWritesFillWholeRecords) {
  Pair p = makePair(clientConfig(), serverConfig());
  p.Shuttle();
  const std::string a(8192, 'a'), b(8192, 'b'), c(100, 'c');
  const ByteSpan pieces[] = {text(a), text(""), text(b), text(c)};
  ASSERT_TRUE(p.server->WriteV(pieces));
  Bytes wire = p.server->TakeOutput();
  // Two records, not one per piece: 16384 bytes of content, then the rest (each + type + tag).
  EXPECT_EQ(recordLengths(wire), (std::vector<std::size_t>{16384 + 17, 100 + 17}));
  p.client->Feed(wire);
  ASSERT_TRUE(p.client->Process());
  EXPECT_EQ(readAll(*p.client), a + b + c);
  // Nothing at all to write sends nothing.
  ASSERT_TRUE(p.server->WriteV(std::span<const ByteSpan>()));
  EXPECT_FALSE(p.server->hasOutput());
}

TEST(Engine, ScatteredReadsDecryptStraightIntoTheBuffers) {
  struct ReadCase {
    const char* name;
    std::vector<std::size_t> outs;
    bool readAhead;
  };
  const std::vector<std::size_t> eight(8, 8192);
  const ReadCase cases[] = {
      {"two 8 KiB buffers: a full record, its type byte past them", {8192, 8192}, false},
      {"room for the type byte too", {8192, 8193}, false},
      {"small buffers: the rest waits decrypted", {100, 50}, false},
      {"an empty buffer first", {0, 16384 + 256}, false},
      {"eight buffers, one record per call", eight, false},
      {"eight buffers reading ahead: records while they fit", eight, true},
      {"small buffers reading ahead", {100, 50}, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Pair p = makePair(clientConfig(), serverConfig());
    p.Shuttle();
    p.client->SetReadAhead(k.readAhead);
    std::string sent;
    for (int i = 0; i < 3; ++i) {
      std::string part(16384 - i * 1000, static_cast<char>('x' + i));
      ASSERT_TRUE(p.server->Write(text(part)));
      sent += part;
      // After the first record: a key update that asks for the client's.
      if (i == 0) ASSERT_TRUE(p.server->KeyUpdate(true));
    }
    p.server->Close();
    p.client->Feed(p.server->TakeOutput());
    std::string got;
    std::vector<Bytes> bufs;
    for (std::size_t n : k.outs) bufs.emplace_back(n);
    std::vector<std::span<std::uint8_t>> views(bufs.begin(), bufs.end());
    std::size_t largest = 0;
    for (int guard = 0; guard < 1000 && !p.client->peerClosed(); ++guard) {
      auto r = p.client->ReadV(views);
      ASSERT_TRUE(r) << r.error().message;
      // Without reading ahead at most one record per call: never more than a record's content.
      if (!k.readAhead) EXPECT_LE(*r, 16384u);
      largest = std::max(largest, *r);
      std::size_t left = *r;
      for (const auto& b : bufs) {
        std::size_t take = std::min(left, b.size());
        got.append(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(take));
        left -= take;
      }
    }
    EXPECT_TRUE(p.client->peerClosed());
    // The two records after the key update come in one call when the buffers hold both.
    if (k.readAhead && k.outs == eight) EXPECT_EQ(largest, sent.size() - 16384);
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    // The key update was answered: the server reads the client's next record under the new key.
    ASSERT_TRUE(p.client->Write(text("after")));
    p.server->Feed(p.client->TakeOutput());
    ASSERT_TRUE(p.server->Process());
    EXPECT_EQ(readAll(*p.server), "after");
  }
}

TEST(Engine, ScatteredReadOfATamperedRecordFailsAndGivesNothing) {
  Pair p = makePair(clientConfig(), serverConfig());
  p.Shuttle();
  ASSERT_TRUE(p.server->Write(text("secret")));
  Bytes wire = p.server->TakeOutput();
  wire[8] ^= 1;
  p.client->Feed(wire);
  Bytes out(64, 0xee);
  std::span<std::uint8_t> views[] = {out};
  auto r = p.client->ReadV(views);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().alert, AlertDescription::kBadRecordMac);
  // What the record's plaintext would have filled is wiped; the rest was never touched.
  const std::size_t room = 6 + 1;  // content and type byte
  EXPECT_EQ(Bytes(out.begin(), out.begin() + room), Bytes(room, 0));
  EXPECT_EQ(Bytes(out.begin() + room, out.end()), Bytes(64 - room, 0xee));
  EXPECT_EQ(p.client->readable(), 0u);
  p.server->Feed(p.client->TakeOutput());
  EXPECT_FALSE(p.server->Process());
}

TEST(Engine, ScatteredReadWithoutRoomKeepsWhatIsDecrypted) {
  Pair p = makePair(clientConfig(), serverConfig());
  p.Shuttle();
  ASSERT_TRUE(p.server->Write(text("first")));
  ASSERT_TRUE(p.server->Write(text("second")));
  p.client->Feed(p.server->TakeOutput());
  Bytes small(2);
  std::span<std::uint8_t> some[] = {small};
  ASSERT_EQ(*p.client->ReadV(some), 2u);  // "fi"; the rest of the record waits decrypted
  std::span<std::uint8_t> none[] = {std::span<std::uint8_t>()};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(*p.client->ReadV(none), 0u);
  EXPECT_EQ(p.client->readable(), 3u);
  Bytes big(64);
  std::span<std::uint8_t> room[] = {big};
  ASSERT_EQ(*p.client->ReadV(room), 3u);
  EXPECT_EQ(std::string(big.begin(), big.begin() + 3), "rst");
  ASSERT_EQ(*p.client->ReadV(room), 6u);
  EXPECT_EQ(std::string(big.begin(), big.begin() + 6), "second");
}

TEST(Engine, VisionAccessOneRecordAtATimeAndDetach) {
  Pair p = makePair(clientConfig(), serverConfig());
  p.Shuttle();
  ASSERT_TRUE(p.server->Write(text("first")));
  // Taken before the next writes, so rec1 holds the first message alone and rest holds the other
  // two.
  Bytes rec1 = p.server->TakeOutput();
  ASSERT_TRUE(p.server->Write(text("second")));
  ASSERT_TRUE(p.server->Write(text("third")));
  Bytes rest = p.server->TakeOutput();

  // A reader that never reads ahead asks for the header, then exactly the body.
  EXPECT_EQ(p.client->BytesNeeded(), 5u);
  p.client->Feed(ByteSpan(rec1).first(5));
  EXPECT_EQ(p.client->BytesNeeded(), rec1.size() - 5);
  p.client->Feed(ByteSpan(rec1).subspan(5));
  // The later records are fed before processing, so ProcessOneRecord() has to stop after one
  // although more is waiting.
  p.client->Feed(rest);
  ASSERT_TRUE(p.client->ProcessOneRecord());
  EXPECT_EQ(p.client->readable(), 5u);
  Bytes unread = p.client->TakeUnreadPlaintext();
  EXPECT_EQ(std::string(unread.begin(), unread.end()), "first");
  // The bytes come back exactly as fed, still encrypted. Taking them also empties the buffer, as
  // the second call shows.
  EXPECT_EQ(p.client->TakeUndecrypted(), rest);
  EXPECT_EQ(p.client->readable(), 0u);
  EXPECT_TRUE(p.client->TakeUndecrypted().empty());

  p.client->Detach();
  // After Detach() writes and key updates still report success but produce no output, and Close()
  // adds no alert.
  EXPECT_TRUE(p.client->Write(text("never sent")));
  p.client->Close();
  ASSERT_TRUE(p.client->KeyUpdate(false));
  EXPECT_TRUE(p.client->TakeOutput().empty());
}

TEST(Engine, DetachedWritesLeaveReadsGoing) {
  // The Vision flow's sending side moves to the raw socket before its receiving side does.
  Pair p = makePair(clientConfig(), serverConfig());
  p.Shuttle();
  p.client->DetachWrites();
  EXPECT_TRUE(p.client->writesDetached());
  // Only the sending side is detached, so detached() stays false and reading goes on.
  EXPECT_FALSE(p.client->detached());
  EXPECT_TRUE(p.client->Write(text("never sent")));
  p.client->Close();
  ASSERT_TRUE(p.client->KeyUpdate(false));
  EXPECT_TRUE(p.client->TakeOutput().empty());
  // The peer's KeyUpdate that asks for ours is still read, and answered with nothing.
  ASSERT_TRUE(p.server->KeyUpdate(true));
  // This text follows the key update, so the client can read it only if it moved on to the
  // server's new key.
  ASSERT_TRUE(p.server->Write(text("still read")));
  p.client->Feed(p.server->TakeOutput());
  ASSERT_TRUE(p.client->Process());
  EXPECT_EQ(readAll(*p.client), "still read");
  EXPECT_TRUE(p.client->TakeOutput().empty());
}

TEST(Engine, CloseNotifyEndsTheStream) {
  Pair p = makePair(clientConfig(), serverConfig());
  p.Shuttle();
  ASSERT_TRUE(p.server->Write(text("bye")));
  p.server->Close();
  p.Shuttle();
  // Data sent before the close stays readable, and an orderly close is not recorded as an error.
  EXPECT_EQ(readAll(*p.client), "bye");
  EXPECT_TRUE(p.client->peerClosed());
  EXPECT_FALSE(p.client->error());
}

TEST(Engine, RecordsAfterCloseNotifyStayUnreadAndProcessReturns) {
  Pair p = makePair(clientConfig(), serverConfig());
  p.Shuttle();
  ASSERT_TRUE(p.server->Write(text("bye")));
  p.server->Close();
  Bytes wire = p.server->TakeOutput();
  // Whole records behind the close_notify: once used to make Process loop without consuming them.
  const Bytes trailing = {0x17, 0x03, 0x03, 0x00, 0x02, 0x00, 0x00, 0x17, 0x03, 0x03, 0x00, 0x00};
  wire.insert(wire.end(), trailing.begin(), trailing.end());
  // Data, close_notify and the trailing bytes arrive in one Feed(), so a single Process() call
  // meets them all.
  p.client->Feed(wire);
  EXPECT_TRUE(p.client->Process());
  EXPECT_EQ(readAll(*p.client), "bye");
  EXPECT_TRUE(p.client->peerClosed());
}

}  // namespace
}  // namespace orvane::tls
