// Replays the RFC 8448 §3 simple 1-RTT trace through the codecs and the key schedule.
#include <gtest/gtest.h>

#include "crypto/x25519.h"
#include "tls/certificate.h"
#include "tls/key_schedule.h"
#include "tls/messages.h"
#include "vectors.h"

namespace orvane::tls {
namespace {

using testing::Concat;

class Rfc8448 : public ::testing::Test {
 protected:
  void SetUp() override {
    v = testing::LoadVectors("rfc8448-simple-1rtt.txt");
    ASSERT_EQ(v.size(), 30u);
  }
  Bytes hash(std::initializer_list<ByteSpan> msgs) { return crypto::Hash(crypto::HashAlg::kSha256, Concat(msgs)); }
  std::map<std::string, Bytes> v;
};

TEST_F(Rfc8448, SharedSecretBothWays) {
  auto c = crypto::X25519Derive(v["client_x25519_private"], v["server_x25519_public"]);
  auto s = crypto::X25519Derive(v["server_x25519_private"], v["client_x25519_public"]);
  ASSERT_TRUE(c && s);
  EXPECT_EQ(Bytes(c->begin(), c->end()), v["ecdhe_shared"]);
  EXPECT_EQ(Bytes(s->begin(), s->end()), v["ecdhe_shared"]);
}

TEST_F(Rfc8448, HelloCodecsRoundTrip) {
  const Bytes& chRaw = v["client_hello"];
  auto ch = ParseClientHello(ByteSpan(chRaw).subspan(4));
  ASSERT_TRUE(ch) << ch.error().message;
  EXPECT_EQ(SerializeClientHello(*ch), chRaw);
  EXPECT_EQ(ch->cipherSuites, (std::vector<std::uint16_t>{0x1301, 0x1303, 0x1302}));
  auto shares = ParseClientKeyShares(ch->Find(ext::kKeyShare)->data);
  ASSERT_TRUE(shares);
  ASSERT_EQ(shares->size(), 1u);
  EXPECT_EQ((*shares)[0].group, group::kX25519);
  EXPECT_EQ((*shares)[0].key, v["client_x25519_public"]);
  EXPECT_EQ(*ParseServerName(ch->Find(ext::kServerName)->data), "server");
  // The same hello cut before its extensions block is refused, not re-written two bytes longer.
  Bytes bare(chRaw.begin() + 4, chRaw.begin() + 4 + 2 + 32 + 1 + 2 + 6 + 2);
  EXPECT_FALSE(ParseClientHello(bare));

  const Bytes& shRaw = v["server_hello"];
  auto sh = ParseServerHello(ByteSpan(shRaw).subspan(4));
  ASSERT_TRUE(sh) << sh.error().message;
  EXPECT_FALSE(sh->IsHelloRetryRequest());
  EXPECT_EQ(sh->cipherSuite, suite::kAes128GcmSha256);
  EXPECT_EQ(SerializeServerHello(*sh), shRaw);
  auto share = ParseServerKeyShare(sh->Find(ext::kKeyShare)->data);
  ASSERT_TRUE(share);
  EXPECT_EQ(share->key, v["server_x25519_public"]);

  auto ee = ParseEncryptedExtensions(ByteSpan(v["encrypted_extensions"]).subspan(4));
  ASSERT_TRUE(ee);
  EXPECT_EQ(SerializeEncryptedExtensions(*ee), v["encrypted_extensions"]);
  auto cert = ParseCertificate(ByteSpan(v["certificate"]).subspan(4));
  ASSERT_TRUE(cert);
  ASSERT_EQ(cert->entries.size(), 1u);
  EXPECT_EQ(SerializeCertificate(*cert), v["certificate"]);
  auto cv = ParseCertificateVerify(ByteSpan(v["certificate_verify"]).subspan(4));
  ASSERT_TRUE(cv);
  EXPECT_EQ(cv->scheme, sigscheme::kRsaPssRsaeSha256);
  EXPECT_EQ(SerializeCertificateVerify(*cv), v["certificate_verify"]);
}

TEST_F(Rfc8448, KeyScheduleAndFinished) {
  const auto sha = crypto::HashAlg::kSha256;
  Bytes helloHash = hash({v["client_hello"], v["server_hello"]});
  EXPECT_EQ(helloHash, v["transcript_hash_ch_sh"]);

  KeySchedule ks(sha);
  ks.DeriveHandshakeSecrets(v["ecdhe_shared"], helloHash);
  EXPECT_EQ(ks.earlySecret(), v["early_secret"]);
  EXPECT_EQ(ks.derivedForHandshake(), v["derived_for_handshake"]);
  EXPECT_EQ(ks.handshakeSecret(), v["handshake_secret"]);
  EXPECT_EQ(ks.clientHandshakeTrafficSecret(), v["client_handshake_traffic_secret"]);
  EXPECT_EQ(ks.serverHandshakeTrafficSecret(), v["server_handshake_traffic_secret"]);
  EXPECT_EQ(ks.derivedForMaster(), v["derived_for_master"]);
  EXPECT_EQ(ks.masterSecret(), v["master_secret"]);

  const CipherSuiteInfo& suite = *FindCipherSuite(suite::kAes128GcmSha256);
  TrafficKeys shk = DeriveTrafficKeys(suite, ks.serverHandshakeTrafficSecret());
  EXPECT_EQ(shk.key, v["server_handshake_key"]);
  EXPECT_EQ(shk.iv, v["server_handshake_iv"]);
  TrafficKeys chk = DeriveTrafficKeys(suite, ks.clientHandshakeTrafficSecret());
  EXPECT_EQ(chk.key, v["client_handshake_key"]);
  EXPECT_EQ(chk.iv, v["client_handshake_iv"]);

  Bytes throughCv = hash({v["client_hello"], v["server_hello"], v["encrypted_extensions"], v["certificate"],
                          v["certificate_verify"]});
  Bytes serverVerify = FinishedVerifyData(sha, ks.serverHandshakeTrafficSecret(), throughCv);
  EXPECT_EQ(serverVerify, v["server_finished_verify_data"]);
  EXPECT_EQ(SerializeFinished(serverVerify), v["server_finished"]);

  Bytes throughSf = hash({v["client_hello"], v["server_hello"], v["encrypted_extensions"], v["certificate"],
                          v["certificate_verify"], v["server_finished"]});
  ks.DeriveApplicationSecrets(throughSf);
  EXPECT_EQ(ks.clientApplicationTrafficSecret(), v["client_application_traffic_secret_0"]);
  EXPECT_EQ(ks.serverApplicationTrafficSecret(), v["server_application_traffic_secret_0"]);
  EXPECT_EQ(ks.exporterMasterSecret(), v["exporter_master_secret"]);
  TrafficKeys sak = DeriveTrafficKeys(suite, ks.serverApplicationTrafficSecret());
  EXPECT_EQ(sak.key, v["server_application_key"]);
  EXPECT_EQ(sak.iv, v["server_application_iv"]);

  // The client Finished covers the transcript through the server Finished.
  EXPECT_EQ(SerializeFinished(FinishedVerifyData(sha, ks.clientHandshakeTrafficSecret(), throughSf)),
            v["client_finished"]);
}

TEST_F(Rfc8448, ServerCertificateVerifyChecksAgainstTheLeafKey) {
  auto cert = ParseCertificate(ByteSpan(v["certificate"]).subspan(4));
  ASSERT_TRUE(cert);
  auto chain = CertificateChain::Parse({cert->entries[0].data});
  ASSERT_TRUE(chain) << chain.error().message;
  auto cv = ParseCertificateVerify(ByteSpan(v["certificate_verify"]).subspan(4));
  ASSERT_TRUE(cv);
  Bytes th = hash({v["client_hello"], v["server_hello"], v["encrypted_extensions"], v["certificate"]});
  EXPECT_TRUE(VerifySignature(chain->leafKey(), cv->scheme, CertificateVerifyInput(true, th), cv->signature));
  // The same signature under the client's context string, or over another transcript, fails.
  auto wrongContext = VerifySignature(chain->leafKey(), cv->scheme, CertificateVerifyInput(false, th), cv->signature);
  ASSERT_FALSE(wrongContext);
  EXPECT_EQ(wrongContext.error().alert, AlertDescription::kDecryptError);
  // A scheme that does not fit the RSA key is refused before any check.
  auto wrongScheme = VerifySignature(chain->leafKey(), sigscheme::kEd25519, CertificateVerifyInput(true, th),
                                     cv->signature);
  ASSERT_FALSE(wrongScheme);
  EXPECT_EQ(wrongScheme.error().alert, AlertDescription::kIllegalParameter);
}

}  // namespace
}  // namespace orvane::tls
