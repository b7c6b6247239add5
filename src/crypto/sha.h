// SHA-1/256/384/512 over libcrypto: one-shot functions and an incremental, copyable Hasher.
//
//   auto d = Sha256(data);                       // std::array<uint8_t, 32>
//   Bytes d = Hash(HashAlg::kSha384, data);      // size DigestSize(alg)
//   Hasher h(HashAlg::kSha256);                  // running transcript hash
//   h.Update(msg1); Bytes mid = h.Current();     // digest so far; h keeps running
//   Hasher fork = h;                             // independent copy of the running state
//   Bytes end = h.Final();                       // digest; h starts over empty
//
// libcrypto allocation failure (practically impossible) aborts: there is no sane recovery.
#pragma once

#include "crypto/bytes.h"

namespace orvane::crypto {

enum class HashAlg { kSha1, kSha256, kSha384, kSha512 };

std::size_t DigestSize(HashAlg alg);
// Internal block size (64 or 128), needed by callers that build HMAC-like constructs.
std::size_t BlockSize(HashAlg alg);

std::array<std::uint8_t, 20> Sha1(ByteSpan data);
std::array<std::uint8_t, 32> Sha256(ByteSpan data);
std::array<std::uint8_t, 48> Sha384(ByteSpan data);
std::array<std::uint8_t, 64> Sha512(ByteSpan data);
Bytes Hash(HashAlg alg, ByteSpan data);

class Hasher {
 public:
  explicit Hasher(HashAlg alg);
  Hasher(const Hasher& other);
  Hasher& operator=(const Hasher& other);
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  ~Hasher();

  HashAlg Alg() const { return alg_; }
  void Update(ByteSpan data);
  // Digest of everything so far; the running state is left untouched.
  Bytes Current() const;
  // Digest of everything so far; the hasher is reset to empty.
  Bytes Final();

 private:
  HashAlg alg_;
  struct Impl;
  Impl* impl_;
};

}  // namespace orvane::crypto
