// HKDF (RFC 5869) extract and expand over any HashAlg. The TLS 1.3 Expand-Label lives in src/tls.
//
//   Bytes prk = HkdfExtract(HashAlg::kSha256, salt, ikm);     // empty salt = HashLen zero bytes
//   std::optional<Bytes> okm = HkdfExpand(HashAlg::kSha256, prk, info, 42);
//   // nullopt when length > 255 * DigestSize(alg)
//   std::optional<Bytes> okm2 = Hkdf(HashAlg::kSha256, salt, ikm, info, 42);   // both steps
#pragma once

#include <optional>

#include "crypto/bytes.h"
#include "crypto/sha.h"

namespace orvane::crypto {

Bytes HkdfExtract(HashAlg alg, ByteSpan salt, ByteSpan ikm);
std::optional<Bytes> HkdfExpand(HashAlg alg, ByteSpan prk, ByteSpan info, std::size_t length);
std::optional<Bytes> Hkdf(HashAlg alg, ByteSpan salt, ByteSpan ikm, ByteSpan info, std::size_t length);

}  // namespace orvane::crypto
