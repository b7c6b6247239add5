// HMAC (RFC 2104) over any HashAlg: one-shot and an incremental, copyable HmacCtx.
//
//   Bytes tag = Hmac(HashAlg::kSha512, key, data);   // DigestSize(alg) bytes
//   HmacCtx m(HashAlg::kSha256, key);
//   m.Update(a); HmacCtx fork = m; m.Update(b);
//   Bytes t1 = fork.Final(), t2 = m.Final();         // Final() resets to empty under the same key
//
// Keys of any length (including empty) are accepted. Compare tags with ConstantTimeEqual.
#pragma once

#include "crypto/bytes.h"
#include "crypto/sha.h"

namespace orvane::crypto {

Bytes Hmac(HashAlg alg, ByteSpan key, ByteSpan data);

class HmacCtx {
 public:
  HmacCtx(HashAlg alg, ByteSpan key);
  HmacCtx(const HmacCtx& other);
  HmacCtx& operator=(const HmacCtx& other);
  HmacCtx(HmacCtx&&) noexcept;
  HmacCtx& operator=(HmacCtx&&) noexcept;
  ~HmacCtx();

  void Update(ByteSpan data);
  Bytes Current() const;
  Bytes Final();

 private:
  HashAlg alg_;
  struct Impl;
  Impl* impl_;
};

}  // namespace orvane::crypto
