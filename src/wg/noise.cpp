/*
 * Turns static keys, fresh ephemerals and a preshared key into transport keys, and guards the
 * handshake messages with MACs and cookies. Both sides carry a chaining key and a transcript hash
 * through the same mixing steps in the same order, so a change on one side needs its mirror on the
 * other: Create pairs with ConsumeInitiation, Respond with Consume. MacStamper and CookieChecker
 * work on encoded bytes, so stamping comes after encoding.
 */
#include "wg/noise.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "crypto/aead.h"
#include "crypto/random.h"
#include "crypto/x25519.h"

namespace orvane::wg {
namespace {

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";
// A fixed nonce works because each key derived in the handshake seals a single message.
constexpr std::array<std::uint8_t, 12> kZeroNonce{};

// The chaining key and hash every handshake starts from, then mixed with the responder's key.
std::pair<Key32, Key32> Start(const Key32& responderPub) {
  const Key32 ck = Hash(crypto::AsBytes(kConstruction));
  const Key32 h = Hash(ck, crypto::AsBytes(kIdentifier));
  return {ck, Hash(h, responderPub)};
}

std::optional<Key32> Dh(const Key32& priv, ByteSpan pub) { return crypto::X25519Derive(priv, pub); }

bool Seal(const Key32& key, const Key32& h, ByteSpan pt, std::span<std::uint8_t> out) {
  auto a = crypto::Aead::Create(crypto::AeadAlg::kChaCha20Poly1305, key);
  return a && a->Seal(kZeroNonce, h, pt, out);
}

// h must equal the sealing side's hash at the same step; an earlier field changed in transit makes
// the tag fail here.
bool Open(const Key32& key, const Key32& h, ByteSpan ct, std::span<std::uint8_t> out) {
  auto a = crypto::Aead::Create(crypto::AeadAlg::kChaCha20Poly1305, key);
  return a && a->Open(kZeroNonce, h, ct, out);
}

Key32 KeyFor(std::string_view label, const Key32& pub) { return Hash(crypto::AsBytes(label), pub); }

Key32 Ephemeral(std::optional<Key32> injected) {
  if (injected) return *injected;
  return crypto::X25519Generate().privateKey;
}

}  // namespace

std::optional<Identity> Identity::FromPrivate(ByteSpan priv) {
  auto kp = crypto::X25519FromPrivate(priv);
  if (!kp) return std::nullopt;
  return Identity{kp->privateKey, kp->publicKey};
}

Tai64n Tai64nFromUnix(std::uint64_t seconds, std::uint32_t nanos) {
  Tai64n t;
  const std::uint64_t label = 0x400000000000000aull + seconds;
  // Big-endian order lets Peer::OnInitiation compare two labels with memcmp.
  for (int i = 0; i < 8; ++i) t[i] = std::uint8_t(label >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) t[8 + i] = std::uint8_t(nanos >> (24 - 8 * i));
  return t;
}

Tai64n Tai64nNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Tai64nFromUnix(std::uint64_t(ts.tv_sec), std::uint32_t(ts.tv_nsec));
}

InitiatorHandshake::InitiatorHandshake(const Identity& local, const Key32& peerPub, const Key32& psk)
    : local_(local), peerPub_(peerPub), psk_(psk) {
  // The static-static secret never changes; an unusable peer key shows up in Create.
  if (auto ss = Dh(local_.priv, peerPub_)) ss_ = *ss;
}

// Mixes into local copies and stores them at the end, so a failure leaves an earlier pending
// handshake as it was. Success replaces that handshake, and an answer to the older initiation no
// longer fits the stored keys.
std::optional<Initiation> InitiatorHandshake::Create(std::uint32_t localIndex, const Tai64n& ts,
                                                     std::optional<Key32> ephemeralPriv) {
  auto eph = crypto::X25519FromPrivate(Ephemeral(ephemeralPriv));
  if (!eph) return std::nullopt;
  auto [ck, h] = Start(peerPub_);
  Initiation m;
  m.sender = localIndex;
  m.ephemeral = eph->publicKey;
  ck = Kdf1(ck, m.ephemeral);
  h = Hash(h, m.ephemeral);
  auto es = Dh(eph->privateKey, peerPub_);
  if (!es) return std::nullopt;
  auto [ck1, k1] = Kdf2(ck, *es);
  if (!Seal(k1, h, local_.pub, m.encStatic)) return std::nullopt;
  h = Hash(h, m.encStatic);
  // ss_ still holds its initial zeros if the constructor's Dh gave nothing.
  if (std::all_of(ss_.begin(), ss_.end(), [](std::uint8_t b) { return b == 0; })) return std::nullopt;
  auto [ck2, k2] = Kdf2(ck1, ss_);
  if (!Seal(k2, h, ts, m.encTimestamp)) return std::nullopt;
  h = Hash(h, m.encTimestamp);
  ephPriv_ = eph->privateKey;
  ck_ = ck2;
  h_ = h;
  localIndex_ = localIndex;
  pending_ = true;
  return m;
}

// Mixes ee, se and the preshared key in the order Respond uses, on copies of ck_ and h_, so a
// bogus response doesn't spoil the wait for the real one.
std::optional<TransportKeys> InitiatorHandshake::Consume(const Response& r) {
  if (!pending_ || r.receiver != localIndex_) return std::nullopt;
  Key32 ck = Kdf1(ck_, r.ephemeral);
  Key32 h = Hash(h_, r.ephemeral);
  auto ee = Dh(ephPriv_, r.ephemeral);
  auto se = Dh(local_.priv, r.ephemeral);
  if (!ee || !se) return std::nullopt;
  ck = Kdf1(ck, *ee);
  ck = Kdf1(ck, *se);
  auto [ck3, tau, k] = Kdf3(ck, psk_);
  h = Hash(h, tau);
  std::array<std::uint8_t, 0> nothing;
  // The payload is empty and only the tag counts: it verifies when both sides reached the same
  // secrets, preshared key included.
  if (!Open(k, h, r.encNothing, nothing)) return std::nullopt;
  auto [send, recv] = Kdf2(ck3, {});
  // A second copy of this response now stops at the pending_ test.
  pending_ = false;
  crypto::SecureZero(ephPriv_);
  crypto::SecureZero(ck_);
  return TransportKeys{send, recv, localIndex_, r.sender, true};
}

// Keeps no state: what Respond needs travels in the result. The sender's identity is learned by
// decrypting encStatic, and k2 mixes in the static-static secret, so a timestamp that opens ties
// the message to that key.
std::optional<ConsumedInitiation> ConsumeInitiation(const Identity& local, const Initiation& m) {
  auto [ck, h] = Start(local.pub);
  ck = Kdf1(ck, m.ephemeral);
  h = Hash(h, m.ephemeral);
  auto es = Dh(local.priv, m.ephemeral);
  if (!es) return std::nullopt;
  auto [ck1, k1] = Kdf2(ck, *es);
  ConsumedInitiation out;
  if (!Open(k1, h, m.encStatic, out.peerStatic)) return std::nullopt;
  h = Hash(h, m.encStatic);
  auto ss = Dh(local.priv, out.peerStatic);
  if (!ss) return std::nullopt;
  auto [ck2, k2] = Kdf2(ck1, *ss);
  if (!Open(k2, h, m.encTimestamp, out.timestamp)) return std::nullopt;
  out.h = Hash(h, m.encTimestamp);
  out.ck = ck2;
  out.remoteIndex = m.sender;
  out.remoteEphemeral = m.ephemeral;
  return out;
}

std::optional<std::pair<Response, TransportKeys>> Respond(const ConsumedInitiation& in, const Key32& psk,
                                                          std::uint32_t localIndex,
                                                          std::optional<Key32> ephemeralPriv) {
  auto eph = crypto::X25519FromPrivate(Ephemeral(ephemeralPriv));
  if (!eph) return std::nullopt;
  Response r;
  r.sender = localIndex;
  r.receiver = in.remoteIndex;
  r.ephemeral = eph->publicKey;
  Key32 ck = Kdf1(in.ck, r.ephemeral);
  Key32 h = Hash(in.h, r.ephemeral);
  auto ee = Dh(eph->privateKey, in.remoteEphemeral);
  auto se = Dh(eph->privateKey, in.peerStatic);
  if (!ee || !se) return std::nullopt;
  ck = Kdf1(ck, *ee);
  ck = Kdf1(ck, *se);
  auto [ck3, tau, k] = Kdf3(ck, psk);
  h = Hash(h, tau);
  if (!Seal(k, h, {}, r.encNothing)) return std::nullopt;
  // Mirror of Consume: the first output is what the initiator sends with, so here it is recv.
  auto [recv, send] = Kdf2(ck3, {});
  return std::pair{r, TransportKeys{send, recv, localIndex, in.remoteIndex, false}};
}

bool CheckMac1(ByteSpan msg, const Key32& receiverPub) {
  if (msg.size() < 32) return false;
  // For a 148-byte initiation this covers the first 116 bytes, with mac1 at 116..131. The key
  // comes from a public key, so a match shows that the sender knows whom it addresses, not who it
  // is.
  const Mac16 want = Mac(KeyFor(kLabelMac1, receiverPub), msg.first(msg.size() - 32));
  return crypto::ConstantTimeEqual(want, msg.subspan(msg.size() - 32, 16));
}

MacStamper::MacStamper(const Key32& receiverPub)
    : mac1Key_(KeyFor(kLabelMac1, receiverPub)), cookieKey_(KeyFor(kLabelCookie, receiverPub)) {}

// msg must hold at least 32 bytes. mac1 goes in first because mac2 covers it: 132 bytes of a
// 148-byte initiation. lastMac1_ is kept since a cookie reply to this message opens only against
// it. Without a fresh cookie mac2 is zeros.
void MacStamper::Stamp(std::span<std::uint8_t> msg, Clock::time_point now) {
  const std::size_t n = msg.size();
  lastMac1_ = Mac(mac1Key_, msg.first(n - 32));
  std::memcpy(&msg[n - 32], lastMac1_.data(), 16);
  sent_ = true;
  Mac16 mac2{};
  if (HasCookie(now)) mac2 = Mac(cookie_->first, msg.first(n - 16));
  std::memcpy(&msg[n - 16], mac2.data(), 16);
}

bool MacStamper::HasCookie(Clock::time_point now) const {
  return cookie_ && now - cookie_->second < kCookieLifetime;
}

bool MacStamper::ConsumeCookieReply(const CookieReply& r, Clock::time_point now) {
  if (!sent_) return false;
  auto cookie = XAeadOpen(cookieKey_, r.nonce, lastMac1_, r.encCookie);
  if (!cookie || cookie->size() != 16) return false;
  Mac16 c;
  std::memcpy(c.data(), cookie->data(), 16);
  cookie_ = std::pair{c, now};
  return true;
}

CookieChecker::CookieChecker(const Key32& localPub) : cookieKey_(KeyFor(kLabelCookie, localPub)) {}

// Cookies are computed from the secret and the address, so nothing is stored per sender. One
// issued 100 s into the secret's life stops matching 20 s later, when the secret is due to change.
Mac16 CookieChecker::CookieFor(ByteSpan sourceAddr, Clock::time_point now) {
  if (!secretBorn_ || now - *secretBorn_ >= kCookieLifetime) {
    if (!crypto::RandomBytes(secret_)) secret_ = crypto::X25519Generate().privateKey;
    secretBorn_ = now;
  }
  return Mac(secret_, sourceAddr);
}

bool CookieChecker::CheckMac2(ByteSpan msg, ByteSpan sourceAddr, Clock::time_point now) {
  if (msg.size() < 32) return false;
  const Mac16 cookie = CookieFor(sourceAddr, now);
  const Mac16 want = Mac(cookie, msg.first(msg.size() - 16));
  return crypto::ConstantTimeEqual(want, msg.subspan(msg.size() - 16, 16));
}

CookieReply CookieChecker::MakeReply(ByteSpan msg, std::uint32_t receiverIndex, ByteSpan sourceAddr,
                                     Clock::time_point now) {
  CookieReply r;
  r.receiver = receiverIndex;
  if (!crypto::RandomBytes(r.nonce)) r.nonce = {};
  const Mac16 cookie = CookieFor(sourceAddr, now);
  // Sealing against the mac1 being answered means the reply opens only in a stamper whose last
  // message carried that mac1.
  auto sealed = XAeadSeal(cookieKey_, r.nonce, msg.subspan(msg.size() - 32, 16), cookie);
  if (sealed) std::memcpy(r.encCookie.data(), sealed->data(), 32);
  return r;
}

}  // namespace orvane::wg
