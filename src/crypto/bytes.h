// Byte types shared by every crypto header, plus the two helpers secrets need.
//
//   using Bytes = std::vector<std::uint8_t>;  using ByteSpan = std::span<const std::uint8_t>;
//   ByteSpan AsBytes(std::string_view)           view text as bytes (no copy)
//   bool ConstantTimeEqual(ByteSpan, ByteSpan)   false on length mismatch; time independent of contents
//   void SecureZero(std::span<std::uint8_t>)     wipe that the optimiser cannot remove
//
// Every function in orvane_crypto reports failure as a value (std::optional, bool); none throws.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace orvane::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

inline ByteSpan AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool ConstantTimeEqual(ByteSpan a, ByteSpan b);
void SecureZero(std::span<std::uint8_t> s);

}  // namespace orvane::crypto
