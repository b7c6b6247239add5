// SHA, HMAC (RFC 4231) and HKDF (RFC 5869) against their published vectors.
#include <gtest/gtest.h>

#include "crypto/hkdf.h"
#include "crypto/hmac.h"
#include "crypto/sha.h"
#include "test_util.h"

namespace orvane::crypto {
namespace {
using test::H;

TEST(Sha, OneShotAbc) {
  const auto abc = AsBytes("abc");
  EXPECT_EQ(HexEncode(Sha1(abc)), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(HexEncode(Sha256(abc)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(
      HexEncode(Sha384(abc)),
      "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7");
  EXPECT_EQ(
      HexEncode(Hash(HashAlg::kSha512, abc)),
      "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd4"
      "54d4423643ce80e2a9ac94fa54ca49f");
}

TEST(Sha, RunningTranscriptCanBeReadAndForked) {
  Hasher h(HashAlg::kSha256);
  h.Update(AsBytes("ab"));
  Hasher fork = h;
  EXPECT_EQ(h.Current(), Hash(HashAlg::kSha256, AsBytes("ab")));
  h.Update(AsBytes("c"));
  fork.Update(AsBytes("x"));
  EXPECT_EQ(h.Current(), Hash(HashAlg::kSha256, AsBytes("abc")));
  EXPECT_EQ(fork.Final(), Hash(HashAlg::kSha256, AsBytes("abx")));
  EXPECT_EQ(h.Final(), Hash(HashAlg::kSha256, AsBytes("abc")));
  // Final() starts over.
  EXPECT_EQ(h.Final(), Hash(HashAlg::kSha256, {}));
}

struct HmacCase {
  const char* name;
  Bytes key;
  Bytes data;
  HashAlg alg;
  const char* tag;
};

TEST(Hmac, Rfc4231) {
  const Bytes key1(20, 0x0b), key6(131, 0xaa);
  const auto d1 = AsBytes("Hi There");
  const auto k2 = AsBytes("Jefe");
  const auto d2 = AsBytes("what do ya want for nothing?");
  const auto d6 = AsBytes("Test Using Larger Than Block-Size Key - Hash Key First");
  const HmacCase cases[] = {
      {"1/256", key1, Bytes(d1.begin(), d1.end()), HashAlg::kSha256,
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"1/384", key1, Bytes(d1.begin(), d1.end()), HashAlg::kSha384,
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
      {"1/512", key1, Bytes(d1.begin(), d1.end()), HashAlg::kSha512,
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d"
       "914eeb61f1702e696c203a126854"},
      {"2/256", Bytes(k2.begin(), k2.end()), Bytes(d2.begin(), d2.end()), HashAlg::kSha256,
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"2/512", Bytes(k2.begin(), k2.end()), Bytes(d2.begin(), d2.end()), HashAlg::kSha512,
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcae"
       "ab1a34d4a6b4b636e070a38bce737"},
      {"6/256", key6, Bytes(d6.begin(), d6.end()), HashAlg::kSha256,
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"6/512", key6, Bytes(d6.begin(), d6.end()), HashAlg::kSha512,
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e6"
       "4f73f63f0aec8b915a985d786598"},
      {"empty key",
       {},
       {},
       HashAlg::kSha256,
       "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HexEncode(Hmac(c.alg, c.key, c.data)), c.tag);
  }
}

TEST(Hmac, IncrementalForkAndRestart) {
  const auto key = AsBytes("key");
  HmacCtx m(HashAlg::kSha512, key);
  m.Update(AsBytes("client hello"));
  HmacCtx fork = m;
  m.Update(AsBytes("server hello"));
  EXPECT_EQ(fork.Final(), Hmac(HashAlg::kSha512, key, AsBytes("client hello")));
  EXPECT_EQ(m.Current(), Hmac(HashAlg::kSha512, key, AsBytes("client helloserver hello")));
  EXPECT_EQ(m.Final(), Hmac(HashAlg::kSha512, key, AsBytes("client helloserver hello")));
  EXPECT_EQ(m.Final(), Hmac(HashAlg::kSha512, key, {}));
}

TEST(Hkdf, Rfc5869) {
  struct Case {
    const char* name;
    HashAlg alg;
    Bytes ikm, salt, info;
    const char* prk;
    const char* okm;
  } cases[] = {
      {"1", HashAlg::kSha256, Bytes(22, 0x0b), H("000102030405060708090a0b0c"), H("f0f1f2f3f4f5f6f7f8f9"),
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"3 (empty salt and info)",
       HashAlg::kSha256,
       Bytes(22, 0x0b),
       {},
       {},
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
      {"4 (SHA-1)", HashAlg::kSha1, Bytes(11, 0x0b), H("000102030405060708090a0b0c"),
       H("f0f1f2f3f4f5f6f7f8f9"), "9b6c18c432a7bf8f0e71c8eb88f4b30baa2ba243",
       "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes prk = HkdfExtract(c.alg, c.salt, c.ikm);
    EXPECT_EQ(HexEncode(prk), c.prk);
    auto okm = HkdfExpand(c.alg, prk, c.info, 42);
    ASSERT_TRUE(okm);
    EXPECT_EQ(HexEncode(*okm), c.okm);
    EXPECT_EQ(Hkdf(c.alg, c.salt, c.ikm, c.info, 42), okm);
  }
}

TEST(Hkdf, LengthLimit) {
  const Bytes prk(32, 1);
  EXPECT_TRUE(HkdfExpand(HashAlg::kSha256, prk, {}, 255 * 32));
  EXPECT_FALSE(HkdfExpand(HashAlg::kSha256, prk, {}, 255 * 32 + 1));
  EXPECT_EQ(HkdfExpand(HashAlg::kSha256, prk, {}, 0), Bytes{});
}

}  // namespace
}  // namespace orvane::crypto
