// X25519 (RFC 7748), Ed25519 (RFC 8032), ECDSA P-256 and RSA signatures made by the openssl tool.
#include "crypto/keys.h"

#include <gtest/gtest.h>

#include "crypto/x25519.h"
#include "test_util.h"

namespace orvane::crypto {
namespace {
using test::H;
using test::ReadDataFile;

TEST(X25519, Rfc7748SharedSecret) {
  auto alice = X25519FromPrivate(H("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  auto bob = X25519FromPrivate(H("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  ASSERT_TRUE(alice && bob);
  EXPECT_EQ(HexEncode(alice->publicKey), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(HexEncode(bob->publicKey), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(HexEncode(*X25519Derive(alice->privateKey, bob->publicKey)), shared);
  EXPECT_EQ(HexEncode(*X25519Derive(bob->privateKey, alice->publicKey)), shared);
  // From the pair (libcrypto takes the public half as given): the same secret.
  EXPECT_EQ(HexEncode(*X25519Derive(*alice, bob->publicKey)), shared);
  EXPECT_EQ(HexEncode(*X25519Derive(*bob, alice->publicKey)), shared);
}

TEST(X25519, GeneratedPairsAgreeAndBadPeersFail) {
  auto a = X25519Generate(), b = X25519Generate();
  EXPECT_NE(a.privateKey, b.privateKey);
  EXPECT_EQ(X25519Derive(a.privateKey, b.publicKey), X25519Derive(b.privateKey, a.publicKey));
  EXPECT_FALSE(X25519Derive(a.privateKey, Bytes(32, 0)));  // low-order point: all-zero secret
  EXPECT_FALSE(X25519Derive(a.privateKey, Bytes(31, 9)));
  EXPECT_EQ(X25519Derive(a, b.publicKey), X25519Derive(b, a.publicKey));
  EXPECT_FALSE(X25519Derive(a, Bytes(32, 0)));
  EXPECT_FALSE(X25519Derive(a, Bytes(31, 9)));
  EXPECT_FALSE(X25519FromPrivate(Bytes(33, 1)));
}

TEST(Ed25519, Rfc8032) {
  struct {
    const char *seed, *pub, *msg, *sig;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf"
       "5f05"
       "95bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2"
       "eae"
       "b4302aeeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    auto sig = Ed25519Sign(H(c.seed), H(c.msg));
    ASSERT_TRUE(sig);
    EXPECT_EQ(HexEncode(*sig), c.sig);
    EXPECT_EQ(HexEncode(*PrivateKey::FromEd25519Seed(H(c.seed))->Public().RawEd25519()), c.pub);
    EXPECT_TRUE(Ed25519Verify(H(c.pub), H(c.msg), *sig));
    Bytes bad(sig->begin(), sig->end());
    bad[10] ^= 0x20;
    EXPECT_FALSE(Ed25519Verify(H(c.pub), H(c.msg), bad));
    EXPECT_FALSE(Ed25519Verify(H(c.pub), H(c.msg), ByteSpan(sig->data(), 63)));
  }
  EXPECT_FALSE(Ed25519Verify(Bytes(31, 0), {}, Bytes(64, 0)));
}

TEST(Ecdsa, VerifiesOpensslSignatureFromPem) {
  auto pk = PublicKey::FromPem(ReadDataFile("ecdsa_p256_pub.pem"));
  ASSERT_TRUE(pk);
  EXPECT_EQ(pk->Type(), KeyType::kEcP256);
  const std::string sigText = ReadDataFile("ecdsa_p256_sig.der");
  const auto sig = AsBytes(sigText);
  const auto msg = AsBytes("update manifest payload");
  EXPECT_TRUE(pk->VerifyEcdsa(HashAlg::kSha256, msg, sig));
  EXPECT_FALSE(pk->VerifyEcdsa(HashAlg::kSha256, AsBytes("update manifest payloaD"), sig));
  EXPECT_FALSE(pk->VerifyEcdsa(HashAlg::kSha256, msg, sig.first(sig.size() - 1)));
  EXPECT_FALSE(pk->VerifyEcdsa(HashAlg::kSha256, msg, {}));
  EXPECT_FALSE(pk->VerifyEd25519(msg, sig));
  // The same key through DER SubjectPublicKeyInfo.
  auto again = PublicKey::FromDer(pk->ToDer());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->VerifyEcdsa(HashAlg::kSha256, msg, sig));
}

TEST(Ecdsa, SignRoundTripAndPemKeys) {
  auto sk = PrivateKey::FromPem(PrivateKey::GenerateEcP256().ToPem());
  ASSERT_TRUE(sk);
  auto sig = sk->SignEcdsa(HashAlg::kSha256, AsBytes("m"));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(sk->Public().VerifyEcdsa(HashAlg::kSha256, AsBytes("m"), *sig));
  EXPECT_FALSE(sk->SignEd25519(AsBytes("m")));
}

TEST(Rsa, VerifiesOpensslPssAndPkcs1FromDer) {
  const std::string der = ReadDataFile("rsa2048_pub.der");
  auto pk = PublicKey::FromDer(AsBytes(der));
  ASSERT_TRUE(pk);
  EXPECT_EQ(pk->Type(), KeyType::kRsa);
  const auto msg = AsBytes("update manifest payload");
  const std::string pss = ReadDataFile("rsa_pss_sha256_sig.bin");
  const std::string pkcs1 = ReadDataFile("rsa_pkcs1_sha256_sig.bin");
  EXPECT_TRUE(pk->VerifyRsaPss(HashAlg::kSha256, msg, AsBytes(pss)));
  EXPECT_FALSE(pk->VerifyRsaPss(HashAlg::kSha256, msg, AsBytes(pkcs1)));
  EXPECT_TRUE(pk->VerifyRsaPkcs1(HashAlg::kSha256, msg, AsBytes(pkcs1)));
  EXPECT_FALSE(pk->VerifyRsaPss(HashAlg::kSha384, msg, AsBytes(pss)));
  EXPECT_FALSE(pk->VerifyEcdsa(HashAlg::kSha256, msg, AsBytes(pss)));
}

TEST(Keys, MalformedInputsAreRejected) {
  const std::string der = ReadDataFile("rsa2048_pub.der");
  Bytes trailing(der.begin(), der.end());
  trailing.push_back(0);
  EXPECT_FALSE(PublicKey::FromDer(trailing));
  EXPECT_FALSE(PublicKey::FromDer(AsBytes(der).first(100)));
  EXPECT_FALSE(PublicKey::FromDer({}));
  EXPECT_FALSE(PublicKey::FromPem("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"));
  EXPECT_FALSE(PublicKey::FromPem(""));
  EXPECT_FALSE(PrivateKey::FromPem("not a key"));
}

}  // namespace
}  // namespace orvane::crypto
