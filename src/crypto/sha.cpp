// libcrypto-backed SHA family and the copyable running Hasher.
#include "crypto/sha.h"

#include <cstdlib>
#include <utility>

#include "crypto/ossl_handles.h"
#include "crypto/ossl_util.h"

namespace orvane::crypto {

// Computes SHA digests through libcrypto, either in one call or piece by piece with Hasher. The
// digest size chosen here sizes the output buffers of Hash and Hasher::Final, so it must agree
// with the algorithm Md selects. A Hasher owns its libcrypto context through impl_, and a failing
// libcrypto call ends in Fatal, which aborts.
std::size_t DigestSize(HashAlg alg) {
  switch (alg) {
    case HashAlg::kSha1:
      return 20;
    case HashAlg::kSha256:
      return 32;
    case HashAlg::kSha384:
      return 48;
    case HashAlg::kSha512:
      return 64;
  }
  return 0;
}

std::size_t BlockSize(HashAlg alg) {
  return alg == HashAlg::kSha384 || alg == HashAlg::kSha512 ? 128 : 64;
}

namespace detail {
const EVP_MD* Md(HashAlg alg) {
  switch (alg) {
    case HashAlg::kSha1:
      return EVP_sha1();
    case HashAlg::kSha256:
      return EVP_sha256();
    case HashAlg::kSha384:
      return EVP_sha384();
    case HashAlg::kSha512:
      return EVP_sha512();
  }
  return nullptr;
}
}  // namespace detail

namespace {
// Writes a full digest without checking room, so out must hold DigestSize(alg) bytes.
void oneShot(HashAlg alg, ByteSpan data, std::uint8_t* out) {
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, detail::Md(alg), nullptr) != 1)
    detail::Fatal("EVP_Digest");
}
}  // namespace

std::array<std::uint8_t, 20> Sha1(ByteSpan data) {
  std::array<std::uint8_t, 20> out;
  oneShot(HashAlg::kSha1, data, out.data());
  return out;
}
std::array<std::uint8_t, 32> Sha256(ByteSpan data) {
  std::array<std::uint8_t, 32> out;
  oneShot(HashAlg::kSha256, data, out.data());
  return out;
}
std::array<std::uint8_t, 48> Sha384(ByteSpan data) {
  std::array<std::uint8_t, 48> out;
  oneShot(HashAlg::kSha384, data, out.data());
  return out;
}
std::array<std::uint8_t, 64> Sha512(ByteSpan data) {
  std::array<std::uint8_t, 64> out;
  oneShot(HashAlg::kSha512, data, out.data());
  return out;
}
Bytes Hash(HashAlg alg, ByteSpan data) {
  Bytes out(DigestSize(alg));
  oneShot(alg, data, out.data());
  return out;
}

struct Hasher::Impl {
  detail::MdCtx ctx{EVP_MD_CTX_new()};
};

Hasher::Hasher(HashAlg alg) : alg_(alg), impl_(new Impl) {
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx.get(), detail::Md(alg), nullptr) != 1)
    detail::Fatal("EVP_DigestInit_ex");
}

Hasher::Hasher(const Hasher& other) : alg_(other.alg_), impl_(new Impl) {
  if (!impl_->ctx || EVP_MD_CTX_copy_ex(impl_->ctx.get(), other.impl_->ctx.get()) != 1)
    detail::Fatal("EVP_MD_CTX_copy_ex");
}

Hasher& Hasher::operator=(const Hasher& other) {
  if (this != &other) {
    // Copying first leaves this object whole until the new state is ready. The move then swaps,
    // and the old context is freed with copy.
    Hasher copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// The source is left with a null impl_. It may then be destroyed or assigned to, but hashing with
// it or copying from it would dereference null.
Hasher::Hasher(Hasher&& other) noexcept : alg_(other.alg_), impl_(std::exchange(other.impl_, nullptr)) {}

Hasher& Hasher::operator=(Hasher&& other) noexcept {
  // alg_ must travel with impl_, because Final uses it to size the digest and restart the context.
  std::swap(alg_, other.alg_);
  std::swap(impl_, other.impl_);
  return *this;
}

Hasher::~Hasher() {
  delete impl_;
}

void Hasher::Update(ByteSpan data) {
  if (data.empty()) return;
  if (EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size()) != 1) detail::Fatal("EVP_DigestUpdate");
}

Bytes Hasher::Current() const {
  // Finalising ends a context's run, so this is done on a copy and the original can keep taking
  // data.
  Hasher copy(*this);
  return copy.Final();
}

Bytes Hasher::Final() {
  Bytes out(DigestSize(alg_));
  unsigned int len = 0;
  // The digest must be taken before the second call, which restarts the context empty for reuse.
  if (EVP_DigestFinal_ex(impl_->ctx.get(), out.data(), &len) != 1 ||
      EVP_DigestInit_ex(impl_->ctx.get(), detail::Md(alg_), nullptr) != 1)
    detail::Fatal("EVP_DigestFinal_ex");
  return out;
}

}  // namespace orvane::crypto
