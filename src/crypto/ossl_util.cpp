// Fatal stop for libcrypto failures that only memory exhaustion can cause.
#include "crypto/ossl_util.h"

#include <openssl/err.h>

#include <cstdio>
#include <cstdlib>

namespace orvane::crypto::detail {

void Fatal(const char* what) {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  std::fprintf(stderr, "orvane_crypto: %s failed: %s\n", what, buf);
  std::abort();
}

}  // namespace orvane::crypto::detail
