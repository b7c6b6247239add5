// AES-ECB single block on a context keyed once, for per-packet header-protection masks.
#include "crypto/aes_block.h"

#include <memory>
#include <utility>

#include "crypto/ossl_handles.h"
#include "crypto/ossl_util.h"

namespace orvane::crypto {

struct AesBlock::Impl {
  detail::CipherCtx ctx{EVP_CIPHER_CTX_new()};
};

std::optional<AesBlock> AesBlock::Create(ByteSpan key) {
  const EVP_CIPHER* c = key.size() == 16 ? EVP_aes_128_ecb() : key.size() == 32 ? EVP_aes_256_ecb() : nullptr;
  if (!c) return std::nullopt;
  auto impl = std::make_unique<Impl>();
  if (!impl->ctx || EVP_EncryptInit_ex(impl->ctx.get(), c, nullptr, key.data(), nullptr) != 1)
    detail::Fatal("EVP_EncryptInit_ex(aes-ecb)");
  EVP_CIPHER_CTX_set_padding(impl->ctx.get(), 0);
  return AesBlock(impl.release());
}

AesBlock::AesBlock(AesBlock&& other) noexcept : impl_(std::exchange(other.impl_, nullptr)) {}
AesBlock& AesBlock::operator=(AesBlock&& other) noexcept {
  std::swap(impl_, other.impl_);
  return *this;
}
AesBlock::~AesBlock() {
  delete impl_;
}

std::optional<Block16> AesBlock::Encrypt(ByteSpan block) {
  if (block.size() != 16) return std::nullopt;
  Block16 out;
  int len = 0;
  if (EVP_EncryptUpdate(impl_->ctx.get(), out.data(), &len, block.data(), 16) != 1 || len != 16)
    return std::nullopt;
  return out;
}

std::optional<Block16> AesEncryptBlock(ByteSpan key, ByteSpan block) {
  auto aes = AesBlock::Create(key);
  if (!aes) return std::nullopt;
  return aes->Encrypt(block);
}

}  // namespace orvane::crypto
