/*
 * Checks the BLAKE2s functions and the XAead sealing against published vectors, values computed
 * elsewhere and a round trip. Digests are compared as hex text, so a mismatch prints readably. The
 * tests share only the two hex helpers and no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "crypto/encoding.h"
#include "wg/blake2s.h"
#include "wg/xaead.h"

namespace orvane::wg {
namespace {

std::string Hex(ByteSpan b) { return crypto::HexEncode(b); }
// The decoded result is dereferenced unchecked, so pass valid hex literals only.
Bytes Unhex(std::string_view s) { return *crypto::HexDecode(s); }

TEST(Blake2s, AbcFromRfc7693AppendixB) {
  EXPECT_EQ(Hex(Hash(crypto::AsBytes("abc"))),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
}

// RFC 7693 Appendix E: every digest size and several input lengths, keyed and unkeyed, hashed
// together into one "grand hash".
TEST(Blake2s, SelfTestGrandHashFromRfc7693AppendixE) {
  // The arithmetic must stay 32 bits wide, since it relies on wrapping. With seed 16, a starts as
  // 0xEAD4BAD0 and b as 1, so t is 0xEAD4BAD1 and the first byte is its top one, 0xEA.
  auto seq = [](std::size_t len, std::uint32_t seed) {
    Bytes out(len);
    std::uint32_t a = 0xDEAD4BAD * seed, b = 1;
    for (auto& byte : out) {
      const std::uint32_t t = a + b;
      a = b;
      b = t;
      byte = std::uint8_t(t >> 24);
    }
    return out;
  };
  Blake2s grand(32);
  for (std::size_t outlen : {16, 20, 28, 32}) {
    for (std::size_t inlen : {0, 3, 64, 65, 255, 1024}) {
      const Bytes in = seq(inlen, std::uint32_t(inlen));
      Blake2s plain(outlen);
      plain.Update(in);
      // The order is part of the expected value: for each pair of lengths the unkeyed digest goes
      // in before the keyed one.
      grand.Update(plain.Final());
      const Bytes key = seq(outlen, std::uint32_t(outlen));
      Blake2s keyed(outlen, key);
      keyed.Update(in);
      grand.Update(keyed.Final());
    }
  }
  EXPECT_EQ(Hex(grand.Final()), "6a411f08ce25adcdfb02aba641451cec53c598b24f4fc787fbdc88797f4c1dfe");
}

TEST(Blake2s, InputInPiecesGivesTheSameDigest) {
  Bytes data(200);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i * 7);
  const Key32 whole = Hash(data);
  // BLAKE2s works in 64-byte blocks, so the cuts fall just before, on and just after a block edge,
  // and near both ends of the 200 bytes.
  for (std::size_t cut : {1, 63, 64, 65, 128, 199}) {
    Blake2s h;
    h.Update(ByteSpan(data).first(cut));
    h.Update(ByteSpan(data).subspan(cut));
    EXPECT_EQ(Hex(h.Final()), Hex(whole)) << cut;
  }
}

// Expected values from Python's hashlib (keyed BLAKE2s) and hmac over hashlib.blake2s.
TEST(Blake2s, KeyedMacAndHmacMatchPython) {
  const std::string k16(16, 'k');
  EXPECT_EQ(Hex(Mac(crypto::AsBytes(k16), {})), "45c6bb641954bfc8184f40e9d3f4183c");
  Bytes in(255), key(32);
  for (int i = 0; i < 255; ++i) in[i] = std::uint8_t(i);
  for (int i = 0; i < 32; ++i) key[i] = std::uint8_t(i);
  Blake2s keyed(32, key);
  keyed.Update(in);
  EXPECT_EQ(Hex(keyed.Final()), "3fb735061abc519dfe979e54c1ee5bfad0a9d858b3315bad34bde999efd724dd");
}

// draft-irtf-cfrg-xchacha, HChaCha20 test vector.
TEST(XAead, HChaCha20Vector) {
  Key32 key;
  for (int i = 0; i < 32; ++i) key[i] = std::uint8_t(i);
  const Bytes nonce = Unhex("000000090000004a0000000031415927");
  EXPECT_EQ(Hex(HChaCha20(key, nonce)),
            "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

TEST(XAead, SealsAndRefusesAnyChangedInput) {
  Key32 key{};
  key[0] = 9;
  const Bytes nonce(24, 3), aad = {1, 2, 3}, pt = {4, 5, 6, 7};
  auto sealed = XAeadSeal(key, nonce, aad, pt);
  // Fatal on failure, because the lines below dereference the result.
  ASSERT_TRUE(sealed);
  EXPECT_EQ(XAeadOpen(key, nonce, aad, *sealed), pt);
  Bytes bad = *sealed;
  bad[0] ^= 1;
  EXPECT_FALSE(XAeadOpen(key, nonce, aad, bad));
  Bytes otherNonce = nonce;
  otherNonce[23] ^= 1;
  EXPECT_FALSE(XAeadOpen(key, otherNonce, aad, *sealed));
  EXPECT_FALSE(XAeadOpen(key, nonce, {}, *sealed));
  // A nonce of 12 bytes instead of 24 must be refused, not padded.
  EXPECT_FALSE(XAeadOpen(key, Bytes(12), aad, *sealed));
}

}  // namespace
}  // namespace orvane::wg
