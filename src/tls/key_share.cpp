// Key-share key exchange: X25519 through orvane_crypto, P-256 and P-384 ECDH through libcrypto's EVP.
#include "tls/key_share.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "crypto/bytes.h"
#include "crypto/x25519.h"

#include "crypto/mlkem768.h"

namespace orvane::tls {
namespace {

Error badShare(const char* what) { return MakeError(AlertDescription::kIllegalParameter, what); }

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// The NIST curves by group: libcrypto's name and the size of an uncompressed point.
struct Curve {
  const char* name;
  std::size_t pointSize;
  std::size_t scalarSize;
};
std::optional<Curve> curveOf(std::uint16_t g) {
  if (g == group::kSecp256r1) return Curve{"P-256", 65, 32};
  if (g == group::kSecp384r1) return Curve{"P-384", 97, 48};
  return std::nullopt;
}

Pkey ecGenerate(const Curve& c) { return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", c.name)); }

Bytes ecPublic(EVP_PKEY* key, const Curve& c) {
  Bytes out(c.pointSize);
  std::size_t n = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(), out.size(), &n) != 1 ||
      n != c.pointSize)
    return {};
  return out;
}

// RFC 8446 §4.2.8.2: only the uncompressed form, and the point must lie on the curve (OpenSSL
// checks that when it decodes the point).
std::optional<Bytes> ecDerive(EVP_PKEY* own, ByteSpan peerPoint, const Curve& c) {
  if (peerPoint.size() != c.pointSize || peerPoint[0] != 4) return std::nullopt;
  Pkey peer(EVP_PKEY_new());
  if (!peer || EVP_PKEY_copy_parameters(peer.get(), own) != 1 ||
      EVP_PKEY_set1_encoded_public_key(peer.get(), peerPoint.data(), peerPoint.size()) != 1)
    return std::nullopt;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
  std::size_t n = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &n) != 1)
    return std::nullopt;
  Bytes out(n);
  if (EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1) return std::nullopt;
  out.resize(n);
  return out;
}

Bytes concat(ByteSpan a, ByteSpan b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace

struct KeySharePrivate::Impl {
  crypto::Key32 x25519{};
  Pkey ec;  // P-256 or P-384
  Bytes mlkemDecaps;  // hybrid only
  ~Impl() {
    crypto::SecureZero(x25519);
    crypto::SecureZero(mlkemDecaps);
  }
};

bool KeyShareGroupSupported(std::uint16_t g) {
  return g == group::kX25519MlKem768 || g == group::kX25519 || curveOf(g).has_value();
}

KeySharePrivate::KeySharePrivate(std::uint16_t group, std::unique_ptr<Impl> impl, Bytes pub)
    : group_(group), impl_(std::move(impl)), public_(std::move(pub)) {}
KeySharePrivate::KeySharePrivate(KeySharePrivate&&) noexcept = default;
KeySharePrivate& KeySharePrivate::operator=(KeySharePrivate&&) noexcept = default;
KeySharePrivate::~KeySharePrivate() = default;

Result<KeySharePrivate> KeySharePrivate::Generate(std::uint16_t g) {
  auto impl = std::make_unique<Impl>();
  if (g == group::kX25519) {
    auto kp = crypto::X25519Generate();
    impl->x25519 = kp.privateKey;
    return KeySharePrivate(g, std::move(impl), Bytes(kp.publicKey.begin(), kp.publicKey.end()));
  }
  if (auto c = curveOf(g)) {
    impl->ec = ecGenerate(*c);
    Bytes pub = impl->ec ? ecPublic(impl->ec.get(), *c) : Bytes{};
    if (pub.empty()) return MakeError(AlertDescription::kInternalError, std::string(c->name) + " key generation failed");
    return KeySharePrivate(g, std::move(impl), std::move(pub));
  }
  if (g == group::kX25519MlKem768) {
    auto kem = crypto::MlKem768GenerateKey();
    auto kp = crypto::X25519Generate();
    impl->x25519 = kp.privateKey;
    impl->mlkemDecaps = kem.secretKey;
    return KeySharePrivate(g, std::move(impl), concat(kem.publicKey, kp.publicKey));
  }
  return MakeError(AlertDescription::kInternalError, "unsupported key share group");
}

Result<KeySharePrivate> KeySharePrivate::FromX25519Private(ByteSpan privateKey) {
  auto kp = crypto::X25519FromPrivate(privateKey);
  if (!kp) return MakeError(AlertDescription::kInternalError, "bad X25519 private key");
  auto impl = std::make_unique<Impl>();
  impl->x25519 = kp->privateKey;
  return KeySharePrivate(group::kX25519, std::move(impl), Bytes(kp->publicKey.begin(), kp->publicKey.end()));
}

ByteSpan KeySharePrivate::x25519Private() const {
  if (group_ == group::kX25519 || group_ == group::kX25519MlKem768) return impl_->x25519;
  return {};
}

ByteSpan KeySharePrivate::x25519Public() const {
  // The X25519 key is the whole of a pure share and the last 32 bytes of the hybrid's.
  if ((group_ == group::kX25519 || group_ == group::kX25519MlKem768) && public_.size() >= 32)
    return ByteSpan(public_).last(32);
  return {};
}

std::optional<crypto::X25519KeyPair> KeySharePrivate::x25519Pair() const {
  ByteSpan pub = x25519Public();
  if (pub.size() != 32) return std::nullopt;
  crypto::X25519KeyPair kp;
  kp.privateKey = impl_->x25519;
  std::copy(pub.begin(), pub.end(), kp.publicKey.begin());
  return kp;
}

Bytes KeySharePrivate::PrivateBytes() const {
  if (group_ == group::kX25519) return Bytes(impl_->x25519.begin(), impl_->x25519.end());
  if (group_ == group::kX25519MlKem768) return concat(impl_->mlkemDecaps, impl_->x25519);
  auto c = curveOf(group_);
  if (!c) return {};
  BIGNUM* bn = nullptr;
  Bytes out(c->scalarSize);
  if (EVP_PKEY_get_bn_param(impl_->ec.get(), OSSL_PKEY_PARAM_PRIV_KEY, &bn) != 1 ||
      BN_bn2binpad(bn, out.data(), static_cast<int>(out.size())) != static_cast<int>(out.size()))
    out.clear();
  BN_clear_free(bn);
  return out;
}

Result<Bytes> KeySharePrivate::Derive(ByteSpan serverShare) const {
  if (group_ == group::kX25519) {
    if (serverShare.size() != 32) return badShare("bad X25519 share length");
    auto kp = x25519Pair();
    if (!kp) return MakeError(AlertDescription::kInternalError, "X25519 share without its key");
    auto s = crypto::X25519Derive(*kp, serverShare);
    crypto::SecureZero(kp->privateKey);
    if (!s) return badShare("X25519 share gives a zero secret");
    return Bytes(s->begin(), s->end());
  }
  if (auto c = curveOf(group_)) {
    auto s = ecDerive(impl_->ec.get(), serverShare, *c);
    if (!s) return badShare(group_ == group::kSecp256r1 ? "bad P-256 share" : "bad P-384 share");
    return std::move(*s);
  }
  if (group_ == group::kX25519MlKem768) {
    if (serverShare.size() != crypto::kMlKem768CiphertextSize + 32) return badShare("bad hybrid share length");
    auto kem = crypto::MlKem768Decapsulate(impl_->mlkemDecaps, serverShare.first(crypto::kMlKem768CiphertextSize));
    auto kp = x25519Pair();
    if (!kp) return MakeError(AlertDescription::kInternalError, "hybrid share without its X25519 key");
    auto x = crypto::X25519Derive(*kp, serverShare.subspan(crypto::kMlKem768CiphertextSize));
    crypto::SecureZero(kp->privateKey);
    if (!kem || !x) return badShare("bad hybrid share");
    return concat(*kem, *x);
  }
  return MakeError(AlertDescription::kInternalError, "unsupported key share group");
}

namespace {

struct Reserve {
  struct Slot {
    std::deque<KeySharePrivate> ready;
    std::size_t making = 0;  // being generated outside the lock
  };
  std::mutex mu;
  std::map<std::uint16_t, Slot> slots;  // a group appears once a hello asked for it
};

Reserve& reserve() {
  static Reserve* r = new Reserve();  // never destroyed: connections may still refill at exit
  return *r;
}

}  // namespace

std::optional<KeySharePrivate> TakeReservedKeyShare(std::uint16_t g) {
  if (!KeyShareGroupSupported(g)) return std::nullopt;
  Reserve& r = reserve();
  std::lock_guard lock(r.mu);
  auto& slot = r.slots[g];
  if (slot.ready.empty()) return std::nullopt;
  KeySharePrivate k = std::move(slot.ready.front());
  slot.ready.pop_front();
  return k;
}

void RefillKeyShareReserve() {
  Reserve& r = reserve();
  for (;;) {
    std::uint16_t g = 0;
    {
      std::lock_guard lock(r.mu);
      for (auto& [group, slot] : r.slots) {
        if (slot.ready.size() + slot.making < kReservedSharesPerGroup) {
          g = group;
          ++slot.making;
          break;
        }
      }
    }
    if (g == 0) return;
    auto k = KeySharePrivate::Generate(g);
    std::lock_guard lock(r.mu);
    auto& slot = r.slots[g];
    --slot.making;
    if (!k) return;  // a failing generator is the next hello's to report
    slot.ready.push_back(std::move(*k));
  }
}

Result<ServerKeyExchange> ServerExchange(std::uint16_t g, ByteSpan clientShare, const crypto::X25519KeyPair* ahead) {
  if (g == group::kX25519) {
    if (clientShare.size() != 32) return badShare("bad X25519 share length");
    auto kp = ahead ? *ahead : crypto::X25519Generate();
    auto s = crypto::X25519Derive(kp, clientShare);
    crypto::SecureZero(kp.privateKey);
    if (!s) return badShare("X25519 share gives a zero secret");
    return ServerKeyExchange{Bytes(kp.publicKey.begin(), kp.publicKey.end()), Bytes(s->begin(), s->end())};
  }
  if (auto c = curveOf(g)) {
    Pkey own = ecGenerate(*c);
    if (!own) return MakeError(AlertDescription::kInternalError, std::string(c->name) + " key generation failed");
    auto s = ecDerive(own.get(), clientShare, *c);
    if (!s) return badShare(g == group::kSecp256r1 ? "bad P-256 share" : "bad P-384 share");
    return ServerKeyExchange{ecPublic(own.get(), *c), std::move(*s)};
  }
  if (g == group::kX25519MlKem768) {
    if (clientShare.size() != crypto::kMlKem768PublicKeySize + 32) return badShare("bad hybrid share length");
    auto enc = crypto::MlKem768Encapsulate(clientShare.first(crypto::kMlKem768PublicKeySize));
    auto kp = ahead ? *ahead : crypto::X25519Generate();
    auto x = crypto::X25519Derive(kp, clientShare.subspan(crypto::kMlKem768PublicKeySize));
    crypto::SecureZero(kp.privateKey);
    if (!enc || !x) return badShare("bad hybrid share");
    return ServerKeyExchange{concat(enc->ciphertext, kp.publicKey), concat(enc->sharedSecret, *x)};
  }
  return MakeError(AlertDescription::kInternalError, "unsupported key share group");
}

}  // namespace orvane::tls
