// HKDF written directly on HmacCtx, which keeps it independent of libcrypto's KDF parameter API.
#include "crypto/hkdf.h"

#include <algorithm>

#include "crypto/hmac.h"

namespace orvane::crypto {

Bytes HkdfExtract(HashAlg alg, ByteSpan salt, ByteSpan ikm) {
  if (salt.empty()) {
    Bytes zeros(DigestSize(alg), 0);
    return Hmac(alg, zeros, ikm);
  }
  return Hmac(alg, salt, ikm);
}

std::optional<Bytes> HkdfExpand(HashAlg alg, ByteSpan prk, ByteSpan info, std::size_t length) {
  const std::size_t hashLen = DigestSize(alg);
  if (length > 255 * hashLen) return std::nullopt;
  Bytes out;
  out.reserve(length);
  HmacCtx base(alg, prk);
  Bytes t;
  for (std::uint8_t counter = 1; out.size() < length; ++counter) {
    HmacCtx m = base;
    m.Update(t);
    m.Update(info);
    m.Update(ByteSpan(&counter, 1));
    t = m.Final();
    const std::size_t take = std::min(hashLen, length - out.size());
    out.insert(out.end(), t.begin(), t.begin() + take);
  }
  SecureZero(t);
  return out;
}

std::optional<Bytes> Hkdf(HashAlg alg, ByteSpan salt, ByteSpan ikm, ByteSpan info, std::size_t length) {
  Bytes prk = HkdfExtract(alg, salt, ikm);
  auto out = HkdfExpand(alg, prk, info, length);
  SecureZero(prk);
  return out;
}

}  // namespace orvane::crypto
