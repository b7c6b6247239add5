// AES-GCM (GCM paper test cases), ChaCha20-Poly1305 (RFC 8439), AES single block (FIPS-197, RFC 9001).
#include <gtest/gtest.h>

#include "crypto/aead.h"
#include "crypto/aes_block.h"
#include "test_util.h"

namespace orvane::crypto {
namespace {
using test::H;

const char* kGcmP =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5"
    "aa0d"
    "e657ba637b39";
const char* kGcmK = "feffe9928665731c6d6a8f9467308308";
const char* kGcmIv = "cafebabefacedbaddecaf888";
const char* kGcmA = "feedfacedeadbeeffeedfacedeadbeefabaddad2";

struct AeadCase {
  const char* name;
  AeadAlg alg;
  Bytes key, nonce, aad, plaintext;
  std::string ciphertextAndTag;
};

TEST(Aead, KnownAnswers) {
  const AeadCase cases[] = {
      {"GCM 1", AeadAlg::kAes128Gcm, Bytes(16, 0), Bytes(12, 0), {}, {}, "58e2fccefa7e3061367f1d57a4e7455a"},
      {"GCM 2",
       AeadAlg::kAes128Gcm,
       Bytes(16, 0),
       Bytes(12, 0),
       {},
       Bytes(16, 0),
       "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"},
      {"GCM 4", AeadAlg::kAes128Gcm, H(kGcmK), H(kGcmIv), H(kGcmA), H(kGcmP),
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30"
       "b396a0a"
       "ac973d58e0915bc94fbc3221a5db94fae95ae7121a47"},
      {"GCM 16", AeadAlg::kAes256Gcm, H(std::string(kGcmK) + kGcmK), H(kGcmIv), H(kGcmA), H(kGcmP),
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61"
       "e6393ba"
       "7a0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b"},
      {"RFC 8439 2.8.2", AeadAlg::kChaCha20Poly1305,
       H("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"), H("070000004041424344454647"),
       H("50515253c0c1c2c3c4c5c6c7"),
       [] {
         auto t = AsBytes(
             "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
             "sunscreen would be it.");
         return Bytes(t.begin(), t.end());
       }(),
       "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71d"
       "e0a9e0"
       "60b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9d"
       "e576d2"
       "6586cec64b61161ae10b594f09e26a7e902ecbd0600691"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sealed = AeadSeal(c.alg, c.key, c.nonce, c.aad, c.plaintext);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(HexEncode(*sealed), c.ciphertextAndTag);
    EXPECT_EQ(AeadOpen(c.alg, c.key, c.nonce, c.aad, *sealed), c.plaintext);
    // Any flipped bit, in body, tag or AAD, must fail authentication.
    for (std::size_t i : {std::size_t{0}, sealed->size() - 1}) {
      Bytes bad = *sealed;
      bad[i] ^= 0x01;
      EXPECT_FALSE(AeadOpen(c.alg, c.key, c.nonce, c.aad, bad));
    }
    Bytes badAad = c.aad;
    badAad.push_back(0);
    EXPECT_FALSE(AeadOpen(c.alg, c.key, c.nonce, badAad, *sealed));
  }
}

TEST(Aead, InPlaceBuffersAndReuse) {
  auto a = Aead::Create(AeadAlg::kAes256Gcm, Bytes(32, 7));
  ASSERT_TRUE(a);
  const Bytes msg = H("00112233445566778899");
  Bytes buf(msg.size() + kAeadTagSize);
  std::copy(msg.begin(), msg.end(), buf.begin());
  const Bytes n1(12, 1), n2(12, 2);
  ASSERT_TRUE(a->Seal(n1, {}, ByteSpan(buf.data(), msg.size()), buf));
  EXPECT_EQ(buf, a->Seal(n1, {}, msg));
  EXPECT_NE(a->Seal(n1, {}, msg), a->Seal(n2, {}, msg));
  ASSERT_TRUE(a->Open(n1, {}, buf, std::span(buf.data(), msg.size())));
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + msg.size()), msg);
}

TEST(Aead, BadSizesAreErrors) {
  EXPECT_FALSE(Aead::Create(AeadAlg::kAes128Gcm, Bytes(32, 0)));
  EXPECT_FALSE(Aead::Create(AeadAlg::kChaCha20Poly1305, Bytes(16, 0)));
  auto a = Aead::Create(AeadAlg::kChaCha20Poly1305, Bytes(32, 0));
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->Seal(Bytes(8, 0), {}, Bytes(4, 0)));
  EXPECT_FALSE(a->Open(Bytes(12, 0), {}, Bytes(15, 0)));
  Bytes wrongOut(3);
  EXPECT_FALSE(a->Seal(Bytes(12, 0), {}, Bytes(4, 0), wrongOut));
}

TEST(Aead, FailedOpenLeavesNoPlaintext) {
  auto a = Aead::Create(AeadAlg::kAes128Gcm, Bytes(16, 3));
  auto ct = a->Seal(Bytes(12, 0), {}, Bytes(32, 0x55));
  (*ct)[40] ^= 1;  // tag
  Bytes out(32, 0xee);
  EXPECT_FALSE(a->Open(Bytes(12, 0), {}, *ct, out));
  EXPECT_EQ(out, Bytes(32, 0));
}

TEST(Aead, GatheredSealAndScatteredOpenMatchTheOneBufferForms) {
  // Pieces of odd sizes: the ciphers stream across calls, partial blocks included.
  const std::vector<std::vector<std::size_t>> splits = {{0}, {1}, {5, 0, 11}, {16, 16}, {8192, 8192, 1}, {3, 8189, 7, 4096}};
  for (AeadAlg alg : {AeadAlg::kAes128Gcm, AeadAlg::kAes256Gcm, AeadAlg::kChaCha20Poly1305}) {
    auto a = Aead::Create(alg, Bytes(AeadKeySize(alg), 9));
    ASSERT_TRUE(a);
    const Bytes nonce(12, 4), aad = {1, 2, 3, 4, 5};
    for (const auto& split : splits) {
      std::size_t total = 0;
      for (std::size_t n : split) total += n;
      Bytes msg(total);
      for (std::size_t i = 0; i < total; ++i) msg[i] = static_cast<std::uint8_t>(i * 31 + 7);
      std::vector<ByteSpan> pieces;
      std::vector<Bytes> outs;
      std::vector<std::span<std::uint8_t>> outViews;
      std::size_t at = 0;
      for (std::size_t n : split) {
        pieces.push_back(ByteSpan(msg).subspan(at, n));
        outs.emplace_back(n);
        at += n;
      }
      for (auto& o : outs) outViews.emplace_back(o);
      auto whole = a->Seal(nonce, aad, msg);
      ASSERT_TRUE(whole);
      Bytes sealed(total + kAeadTagSize);
      ASSERT_TRUE(a->SealV(nonce, aad, pieces, sealed));
      EXPECT_EQ(sealed, *whole) << static_cast<int>(alg) << " " << split.size();
      ASSERT_TRUE(a->OpenV(nonce, aad, sealed, outViews));
      Bytes joined;
      for (const auto& o : outs) joined.insert(joined.end(), o.begin(), o.end());
      EXPECT_EQ(joined, msg);
      // A bad tag leaves every out zeroed; sizes that do not add up are refused.
      sealed.back() ^= 1;
      EXPECT_FALSE(a->OpenV(nonce, aad, sealed, outViews));
      for (const auto& o : outs) EXPECT_EQ(o, Bytes(o.size(), 0));
      Bytes shortOut(total + kAeadTagSize - 1);
      EXPECT_FALSE(a->SealV(nonce, aad, pieces, shortOut));
    }
  }
}

TEST(AesBlock, KnownAnswers) {
  EXPECT_EQ(HexEncode(*AesEncryptBlock(H("000102030405060708090a0b0c0d0e0f"),
                                       H("00112233445566778899aabbccddeeff"))),
            "69c4e0d86a7b0430d8cdb78070b4c55a");
  EXPECT_EQ(HexEncode(*AesEncryptBlock(H("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"),
                                       H("00112233445566778899aabbccddeeff"))),
            "8ea2b7ca516745bfeafc49904b496089");
  // RFC 9001 A.2: client Initial header-protection mask.
  auto hp = AesBlock::Create(H("9f50449e04a0e810283a1e9933adedd2"));
  ASSERT_TRUE(hp);
  auto mask = hp->Encrypt(H("d1b1c98dd7689fb8ec11d242b123dc9b"));
  ASSERT_TRUE(mask);
  EXPECT_EQ(HexEncode(ByteSpan(mask->data(), 5)), "437b9aec36");
  EXPECT_FALSE(hp->Encrypt(Bytes(15, 0)));
  EXPECT_FALSE(AesBlock::Create(Bytes(24, 0)));
}

}  // namespace
}  // namespace orvane::crypto
