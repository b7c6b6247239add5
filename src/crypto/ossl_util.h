// Internal helpers shared by the libcrypto wrappers of orvane_crypto.
#pragma once

#include <openssl/evp.h>

#include "crypto/sha.h"

namespace orvane::crypto::detail {

// libcrypto failing where only memory exhaustion could make it fail: stop with a message.
[[noreturn]] void Fatal(const char* what);
const EVP_MD* Md(HashAlg alg);
// Pointer usable with libcrypto even for empty spans (some calls reject nullptr).
inline const unsigned char* Ptr(ByteSpan s) {
  static const unsigned char kEmpty = 0;
  return s.empty() ? &kEmpty : s.data();
}

}  // namespace orvane::crypto::detail
