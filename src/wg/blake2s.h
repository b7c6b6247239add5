// BLAKE2s (RFC 7693) and the keyed forms the tunnel handshake builds on.
//
//   Blake2s h(32);  h.Update(a); h.Update(b);  Bytes d = h.Final();   // plain, 1..32-byte digest
//   Blake2s m(16, key);                                                // keyed (key of 1..32 bytes)
//   Key32 x = Hash(data);                  // 32-byte unkeyed digest
//   Mac16 t = Mac(key, data);              // 16-byte keyed digest
//   Key32 k = Hmac(key, data);             // RFC 2104 HMAC over BLAKE2s-256 (64-byte block)
//   auto [c, k1] = Kdf2(chainingKey, input);   // HKDF-style chain: Kdf1 / Kdf2 / Kdf3
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <tuple>

#include "crypto/bytes.h"
#include "crypto/x25519.h"

namespace orvane::wg {

using crypto::Bytes;
using crypto::ByteSpan;
using crypto::Key32;
using Mac16 = std::array<std::uint8_t, 16>;

class Blake2s {
 public:
  // outLen 1..32; key of at most 32 bytes (empty: unkeyed).
  explicit Blake2s(std::size_t outLen = 32, ByteSpan key = {});
  void Update(ByteSpan data);
  Bytes Final();
  void Final(std::span<std::uint8_t> out);  // out.size() == outLen

 private:
  void Compress(const std::uint8_t* block, bool last);
  std::array<std::uint32_t, 8> h_{};
  std::array<std::uint8_t, 64> buf_{};
  std::size_t bufLen_ = 0;
  std::uint64_t t_ = 0;
  std::size_t outLen_;
};

Key32 Hash(ByteSpan data);
Key32 Hash(ByteSpan a, ByteSpan b);
Mac16 Mac(ByteSpan key, ByteSpan data);
Key32 Hmac(ByteSpan key, ByteSpan data);
Key32 Kdf1(const Key32& key, ByteSpan input);
std::pair<Key32, Key32> Kdf2(const Key32& key, ByteSpan input);
std::tuple<Key32, Key32, Key32> Kdf3(const Key32& key, ByteSpan input);

}  // namespace orvane::wg
