// Raw AES single-block encryption (ECB, no padding), as QUIC header protection needs (RFC 9001 5.4.3).
//
//   auto aes = AesBlock::Create(key);                 // 16- or 32-byte key; nullopt otherwise
//   std::optional<std::array<uint8_t,16>> mask = aes->Encrypt(sample);   // sample must be 16 bytes
//   AesEncryptBlock(key, sample)                      // one-shot form
#pragma once

#include <optional>

#include "crypto/bytes.h"

namespace orvane::crypto {

using Block16 = std::array<std::uint8_t, 16>;

class AesBlock {
 public:
  static std::optional<AesBlock> Create(ByteSpan key);
  AesBlock(AesBlock&&) noexcept;
  AesBlock& operator=(AesBlock&&) noexcept;
  ~AesBlock();

  std::optional<Block16> Encrypt(ByteSpan block);

 private:
  struct Impl;
  explicit AesBlock(Impl* impl) : impl_(impl) {}
  Impl* impl_;
};

std::optional<Block16> AesEncryptBlock(ByteSpan key, ByteSpan block);

}  // namespace orvane::crypto
