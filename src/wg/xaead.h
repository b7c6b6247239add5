// XChaCha20-Poly1305 (24-byte nonce): HChaCha20 derives a subkey from the key and the nonce's first
// 16 bytes, then ChaCha20-Poly1305 runs with four zero bytes and the nonce's last 8 bytes.
//
//   std::optional<Bytes> ct = XAeadSeal(key, nonce24, aad, plaintext);   // ciphertext || tag
//   std::optional<Bytes> pt = XAeadOpen(key, nonce24, aad, ct);          // nullopt: bad tag / sizes
#pragma once

#include <optional>

#include "wg/blake2s.h"

namespace orvane::wg {

Key32 HChaCha20(const Key32& key, ByteSpan nonce16);
std::optional<Bytes> XAeadSeal(const Key32& key, ByteSpan nonce24, ByteSpan aad, ByteSpan plaintext);
std::optional<Bytes> XAeadOpen(const Key32& key, ByteSpan nonce24, ByteSpan aad, ByteSpan sealed);

}  // namespace orvane::wg
