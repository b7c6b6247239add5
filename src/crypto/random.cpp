// Random bytes and bounded integers from RAND_bytes.
#include "crypto/random.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "crypto/ossl_util.h"

namespace orvane::crypto {

bool RandomBytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const std::size_t n = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) return false;
    out = out.subspan(n);
  }
  return true;
}

Bytes RandomBytes(std::size_t n) {
  Bytes out(n);
  if (!RandomBytes(std::span<std::uint8_t>(out))) detail::Fatal("RAND_bytes");
  return out;
}

std::uint64_t RandomBelow(std::uint64_t n) {
  if (n <= 1) return 0;
  // Reject the top sliver that would make some residues more likely than others.
  const std::uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  for (;;) {
    std::uint64_t v;
    if (!RandomBytes(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&v), sizeof v)))
      detail::Fatal("RAND_bytes");
    if (v < limit) return v % n;
  }
}

}  // namespace orvane::crypto
