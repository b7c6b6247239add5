// HMAC through libcrypto's EVP_MAC; the key is kept so Final() can restart under it.
#include "crypto/hmac.h"

#include <openssl/core_names.h>

#include <string>
#include <utility>

#include "crypto/ossl_handles.h"
#include "crypto/ossl_util.h"
#include "crypto/per_thread.h"

namespace orvane::crypto {

namespace {
const char* mdName(HashAlg alg) {
  switch (alg) {
    case HashAlg::kSha1:
      return "SHA1";
    case HashAlg::kSha256:
      return "SHA256";
    case HashAlg::kSha384:
      return "SHA384";
    case HashAlg::kSha512:
      return "SHA512";
  }
  return "SHA256";
}

EVP_MAC* hmacAlgorithm() {
  // Fetched once; EVP_MAC objects are immutable and safe to share between threads.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) detail::Fatal("EVP_MAC_fetch(HMAC)");
  return mac;
}

// A context with its digest set, per thread and hash: naming the digest makes libcrypto look it up
// by name on every init, so new contexts are copies of this one and inits pass only the key.
EVP_MAC_CTX* primed(HashAlg alg) {
  struct Primed {
    detail::MacCtx ctx[4];
  };
  auto& p = PerThread<Primed>();
  auto& c = p.ctx[static_cast<int>(alg) & 3];
  if (!c) {
    c.reset(EVP_MAC_CTX_new(hmacAlgorithm()));
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(mdName(alg)), 0),
        OSSL_PARAM_construct_end()};
    if (!c || EVP_MAC_CTX_set_params(c.get(), params) != 1) detail::Fatal("EVP_MAC_CTX_set_params");
  }
  return c.get();
}

void initCtx(EVP_MAC_CTX* ctx, ByteSpan key) {
  if (EVP_MAC_init(ctx, detail::Ptr(key), key.size(), nullptr) != 1) detail::Fatal("EVP_MAC_init");
}
}  // namespace

struct HmacCtx::Impl {
  detail::MacCtx ctx;
  Bytes key;
  // Set by Final(): the restart under the key waits for the next use, so a context that is used
  // once (most are) never pays for an init it does not need.
  bool spent = false;
  void restartIfSpent(HashAlg alg) {
    if (!spent) return;
    (void)alg;
    initCtx(ctx.get(), key);
    spent = false;
  }
  ~Impl() { SecureZero(key); }
};

Bytes Hmac(HashAlg alg, ByteSpan key, ByteSpan data) {
  HmacCtx m(alg, key);
  m.Update(data);
  return m.Final();
}

HmacCtx::HmacCtx(HashAlg alg, ByteSpan key) : alg_(alg), impl_(new Impl) {
  impl_->ctx.reset(EVP_MAC_CTX_dup(primed(alg)));
  if (!impl_->ctx) detail::Fatal("EVP_MAC_CTX_dup");
  impl_->key.assign(key.begin(), key.end());
  initCtx(impl_->ctx.get(), key);
}

HmacCtx::HmacCtx(const HmacCtx& other) : alg_(other.alg_), impl_(new Impl) {
  impl_->ctx.reset(EVP_MAC_CTX_dup(other.impl_->ctx.get()));
  if (!impl_->ctx) detail::Fatal("EVP_MAC_CTX_dup");
  impl_->key = other.impl_->key;
  impl_->spent = other.impl_->spent;
}

HmacCtx& HmacCtx::operator=(const HmacCtx& other) {
  if (this != &other) {
    HmacCtx copy(other);
    *this = std::move(copy);
  }
  return *this;
}

HmacCtx::HmacCtx(HmacCtx&& other) noexcept : alg_(other.alg_), impl_(std::exchange(other.impl_, nullptr)) {}

HmacCtx& HmacCtx::operator=(HmacCtx&& other) noexcept {
  std::swap(alg_, other.alg_);
  std::swap(impl_, other.impl_);
  return *this;
}

HmacCtx::~HmacCtx() {
  delete impl_;
}

void HmacCtx::Update(ByteSpan data) {
  if (data.empty()) return;
  impl_->restartIfSpent(alg_);
  if (EVP_MAC_update(impl_->ctx.get(), data.data(), data.size()) != 1) detail::Fatal("EVP_MAC_update");
}

Bytes HmacCtx::Current() const {
  HmacCtx copy(*this);
  return copy.Final();
}

Bytes HmacCtx::Final() {
  impl_->restartIfSpent(alg_);
  Bytes out(DigestSize(alg_));
  std::size_t len = 0;
  if (EVP_MAC_final(impl_->ctx.get(), out.data(), &len, out.size()) != 1) detail::Fatal("EVP_MAC_final");
  impl_->spent = true;
  return out;
}

}  // namespace orvane::crypto
