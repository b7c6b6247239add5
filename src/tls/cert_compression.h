// Certificate compression (RFC 8879) with zlib, brotli and zstd.
#pragma once

#include "tls/types.h"

namespace orvane::tls {

bool CertCompressionSupported(std::uint16_t algorithm);
// Inflates into exactly `declaredLength` bytes: more or fewer is bad_certificate (RFC 8879 §4),
// as is a declared length above kMaxHandshakeMessage, so a small message cannot make us allocate much.
Result<Bytes> DecompressCertificate(std::uint16_t algorithm, ByteSpan compressed, std::uint32_t declaredLength);
// Used by our server side; nullopt-like error for an unknown algorithm.
Result<Bytes> CompressCertificate(std::uint16_t algorithm, ByteSpan plain);

}  // namespace orvane::tls
