// Constant-time comparison and wiping, delegated to libcrypto so the compiler cannot elide them.
#include "crypto/bytes.h"

#include <openssl/crypto.h>

namespace orvane::crypto {

bool ConstantTimeEqual(ByteSpan a, ByteSpan b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void SecureZero(std::span<std::uint8_t> s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

}  // namespace orvane::crypto
