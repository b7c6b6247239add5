// ML-KEM-768 and ML-DSA-65 against vectors from @noble/post-quantum, plus the negative cases.
#include <gtest/gtest.h>

#include "crypto/mldsa65.h"
#include "crypto/mlkem768.h"
#include "vector_file.h"

namespace orvane::crypto {
namespace {
using test::Field;
using test::Number;

TEST(MlKem768, NobleKeygenEncapsDecaps) {
  const auto records = test::ReadVectors("mlkem768.txt");
  ASSERT_EQ(records.size(), 4u);
  for (const auto& r : records) {
    auto kp = MlKem768KeyFromSeed(Field(r, "d"), Field(r, "z"));
    ASSERT_TRUE(kp);
    EXPECT_EQ(kp->publicKey, Field(r, "ek"));
    EXPECT_EQ(kp->secretKey, Field(r, "dk"));
    auto enc = MlKem768EncapsulateWithMessage(kp->publicKey, Field(r, "m"));
    ASSERT_TRUE(enc);
    EXPECT_EQ(enc->ciphertext, Field(r, "ct"));
    EXPECT_EQ(Bytes(enc->sharedSecret.begin(), enc->sharedSecret.end()), Field(r, "ss"));
    auto ss = MlKem768Decapsulate(kp->secretKey, enc->ciphertext);
    ASSERT_TRUE(ss);
    EXPECT_EQ(*ss, enc->sharedSecret);
    // A tampered ciphertext is not an error: it gives the implicit-rejection secret J(z || c').
    auto rejected = MlKem768Decapsulate(kp->secretKey, Field(r, "ct_bad"));
    ASSERT_TRUE(rejected);
    EXPECT_EQ(Bytes(rejected->begin(), rejected->end()), Field(r, "ss_bad"));
    EXPECT_NE(*rejected, enc->sharedSecret);
  }
}

TEST(MlKem768, RandomRoundTrip) {
  const MlKemKeyPair kp = MlKem768GenerateKey();
  auto enc = MlKem768Encapsulate(kp.publicKey);
  ASSERT_TRUE(enc);
  EXPECT_EQ(MlKem768Decapsulate(kp.secretKey, enc->ciphertext), enc->sharedSecret);
}

TEST(MlKem768, MalformedInputsAreErrors) {
  const MlKemKeyPair kp = *MlKem768KeyFromSeed(Bytes(32, 1), Bytes(32, 2));
  const Bytes m(32, 3);
  EXPECT_FALSE(MlKem768KeyFromSeed(Bytes(31, 1), Bytes(32, 2)));
  EXPECT_FALSE(MlKem768EncapsulateWithMessage(ByteSpan(kp.publicKey).first(1183), m));
  EXPECT_FALSE(MlKem768EncapsulateWithMessage(kp.publicKey, Bytes(31, 3)));
  // A public key coefficient of 0xfff (>= q) fails the modulus check.
  Bytes unreduced = kp.publicKey;
  unreduced[0] = 0xff;
  unreduced[1] |= 0x0f;
  EXPECT_FALSE(MlKem768EncapsulateWithMessage(unreduced, m));
  const auto enc = *MlKem768EncapsulateWithMessage(kp.publicKey, m);
  EXPECT_FALSE(MlKem768Decapsulate(kp.secretKey, ByteSpan(enc.ciphertext).first(1087)));
  EXPECT_FALSE(MlKem768Decapsulate(ByteSpan(kp.secretKey).first(2399), enc.ciphertext));
  // The secret key embeds H(ek); a corrupted embedded public key no longer matches it.
  Bytes badSk = kp.secretKey;
  badSk[1152 + 5] ^= 1;
  EXPECT_FALSE(MlKem768Decapsulate(badSk, enc.ciphertext));
}

TEST(MlDsa65, NobleKeygenSignVerify) {
  const auto records = test::ReadVectors("mldsa65.txt");
  ASSERT_EQ(records.size(), 4u);
  for (const auto& r : records) {
    const Bytes msg = Field(r, "msg"), sig = Field(r, "sig"), pk = Field(r, "pk");
    const bool hasCtx = Number(r, "has_ctx") == 1;
    const Bytes ctx = hasCtx ? Field(r, "ctx") : Bytes{};
    SCOPED_TRACE(testing::Message() << "msg " << msg.size() << " ctx " << ctx.size());
    auto kp = MlDsa65KeyFromSeed(Field(r, "xi"));
    ASSERT_TRUE(kp);
    EXPECT_EQ(kp->publicKey, pk);
    EXPECT_EQ(kp->secretKey, Field(r, "sk"));
    EXPECT_EQ(MlDsa65SignWithRnd(kp->secretKey, msg, ctx, Field(r, "rnd")), sig);
    EXPECT_TRUE(MlDsa65Verify(pk, msg, sig, ctx));
    if (!ctx.empty()) {
      EXPECT_FALSE(MlDsa65Verify(pk, msg, sig)) << "a signature made with a context must fail without it";
    } else {
      EXPECT_FALSE(MlDsa65Verify(pk, msg, sig, AsBytes("x")));
    }
    Bytes otherMsg = msg;
    otherMsg.push_back(0);
    EXPECT_FALSE(MlDsa65Verify(pk, otherMsg, sig, ctx));
  }
}

TEST(MlDsa65, FlippedBitsFail) {
  const auto r = test::ReadVectors("mldsa65.txt").at(1);
  const Bytes pk = Field(r, "pk"), msg = Field(r, "msg"), sig = Field(r, "sig"), ctx = Field(r, "ctx");
  // One bit in each region: challenge, z, hint indices, hint counts; and in the key's rho and t1.
  for (std::size_t pos : {0, 47, 48, 1000, 3247, 3250, 3303, 3308}) {
    Bytes bad = sig;
    bad[pos] ^= 0x01;
    EXPECT_FALSE(MlDsa65Verify(pk, msg, bad, ctx)) << "signature byte " << pos;
  }
  for (std::size_t pos : {0, 31, 32, 1951}) {
    Bytes bad = pk;
    bad[pos] ^= 0x80;
    EXPECT_FALSE(MlDsa65Verify(bad, msg, sig, ctx)) << "key byte " << pos;
  }
}

TEST(MlDsa65, WrongLengthsAreErrors) {
  const auto r = test::ReadVectors("mldsa65.txt").at(0);
  const Bytes pk = Field(r, "pk"), msg = Field(r, "msg"), sig = Field(r, "sig");
  ASSERT_TRUE(MlDsa65Verify(pk, msg, sig));
  EXPECT_FALSE(MlDsa65Verify(ByteSpan(pk).first(1951), msg, sig));
  EXPECT_FALSE(MlDsa65Verify(pk, msg, ByteSpan(sig).first(3308)));
  Bytes longSig = sig;
  longSig.push_back(0);
  EXPECT_FALSE(MlDsa65Verify(pk, msg, longSig));
  EXPECT_FALSE(MlDsa65Verify({}, msg, {}));
  EXPECT_FALSE(MlDsa65Verify(pk, msg, sig, Bytes(256, 0)));
  EXPECT_FALSE(MlDsa65KeyFromSeed(Bytes(31, 0)));
  EXPECT_FALSE(MlDsa65SignWithRnd(Bytes(4031, 0), msg, {}, Bytes(32, 0)));
  EXPECT_FALSE(MlDsa65SignWithRnd(Field(r, "sk"), msg, Bytes(256, 0), Bytes(32, 0)));
}

TEST(MlDsa65, HedgedSignaturesDifferAndVerify) {
  const MlDsaKeyPair kp = MlDsa65GenerateKey();
  const auto msg = AsBytes("server hello transcript mac");
  auto s1 = MlDsa65Sign(kp.secretKey, msg), s2 = MlDsa65Sign(kp.secretKey, msg);
  ASSERT_TRUE(s1 && s2);
  EXPECT_NE(*s1, *s2);
  EXPECT_TRUE(MlDsa65Verify(kp.publicKey, msg, *s1));
  EXPECT_TRUE(MlDsa65Verify(kp.publicKey, msg, *s2));
}

}  // namespace
}  // namespace orvane::crypto
