// The cryptographic random source (libcrypto's DRBG, seeded by the operating system).
//
//   bool ok = RandomBytes(buffer);        // fills the span; false only if the source failed
//   Bytes b = RandomBytes(16);            // aborts the process if the source failed
//   uint64_t r = RandomBelow(n);          // uniform in [0, n); n == 0 gives 0; no modulo bias
#pragma once

#include "crypto/bytes.h"

namespace orvane::crypto {

[[nodiscard]] bool RandomBytes(std::span<std::uint8_t> out);
Bytes RandomBytes(std::size_t n);
std::uint64_t RandomBelow(std::uint64_t n);

}  // namespace orvane::crypto
