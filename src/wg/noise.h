// The handshake (Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s with WireGuard's prologue), the two MACs,
// cookies and the transport keys it yields.
//
//   Initiator side                               Responder side
//   InitiatorHandshake hs(me, peerPub, psk);
//   Initiation m = *hs.Create(idx, Tai64nNow());
//   macs.Stamp(bytes)   // mac1 (+ mac2 with a cookie)
//                                                if (!CheckMac1(bytes, me.pub)) drop;
//                                                auto in = ConsumeInitiation(me, m);  // peer static, time
//                                                // caller: known peer? newer timestamp? then
//                                                auto [r, keys] = *Respond(*in, psk, idx);
//   auto keys = hs.Consume(r);
//
// Every consume leaves the state untouched when it fails; the ephemeral may be injected for tests.
#pragma once

#include <chrono>
#include <optional>

#include "wg/messages.h"
#include "wg/xaead.h"

namespace orvane::wg {

using Clock = std::chrono::steady_clock;

struct Identity {
  Key32 priv{}, pub{};
  static std::optional<Identity> FromPrivate(ByteSpan priv);
};

struct TransportKeys {
  Key32 send{}, recv{};
  std::uint32_t localIndex = 0, remoteIndex = 0;
  bool initiator = false;
};

// TAI64N label of the wall clock (seconds since 1970 + 2^62 + 10, then nanoseconds, big-endian).
Tai64n Tai64nFromUnix(std::uint64_t seconds, std::uint32_t nanos);
Tai64n Tai64nNow();

class InitiatorHandshake {
 public:
  InitiatorHandshake(const Identity& local, const Key32& peerPub, const Key32& psk);
  // nullopt only when the peer's key gives no shared secret.
  std::optional<Initiation> Create(std::uint32_t localIndex, const Tai64n& ts,
                                   std::optional<Key32> ephemeralPriv = std::nullopt);
  // Keys when `r` answers the last initiation created; the handshake is then spent.
  std::optional<TransportKeys> Consume(const Response& r);
  std::uint32_t LocalIndex() const { return localIndex_; }
  bool Pending() const { return pending_; }

 private:
  Identity local_;
  Key32 peerPub_, psk_, ephPriv_{}, ck_{}, h_{}, ss_{};
  std::uint32_t localIndex_ = 0;
  bool pending_ = false;
};

struct ConsumedInitiation {
  Key32 peerStatic{};
  Tai64n timestamp{};
  std::uint32_t remoteIndex = 0;
  Key32 remoteEphemeral{}, ck{}, h{};
};
std::optional<ConsumedInitiation> ConsumeInitiation(const Identity& local, const Initiation& m);
std::optional<std::pair<Response, TransportKeys>> Respond(const ConsumedInitiation& in, const Key32& psk,
                                                          std::uint32_t localIndex,
                                                          std::optional<Key32> ephemeralPriv = std::nullopt);

// mac1 / mac2 on a whole encoded initiation or response (the last 32 bytes are the two MACs).
bool CheckMac1(ByteSpan msg, const Key32& receiverPub);

// The sender's side: mac1 under the receiver's key, mac2 under its latest cookie (if fresh).
class MacStamper {
 public:
  explicit MacStamper(const Key32& receiverPub);
  void Stamp(std::span<std::uint8_t> msg, Clock::time_point now);
  // A cookie reply to the message stamped last; false (nothing kept) when it does not open.
  bool ConsumeCookieReply(const CookieReply& r, Clock::time_point now);
  bool HasCookie(Clock::time_point now) const;

 private:
  Key32 mac1Key_, cookieKey_;
  Mac16 lastMac1_{};
  bool sent_ = false;
  std::optional<std::pair<Mac16, Clock::time_point>> cookie_;
};

// The receiver's side under load: a secret that changes every two minutes, cookies bound to the
// sender's address bytes, and the reply that hands one out.
class CookieChecker {
 public:
  explicit CookieChecker(const Key32& localPub);
  bool CheckMac2(ByteSpan msg, ByteSpan sourceAddr, Clock::time_point now);
  CookieReply MakeReply(ByteSpan msg, std::uint32_t receiverIndex, ByteSpan sourceAddr,
                        Clock::time_point now);

 private:
  Mac16 CookieFor(ByteSpan sourceAddr, Clock::time_point now);
  Key32 cookieKey_, secret_{};
  std::optional<Clock::time_point> secretBorn_;
};

// Timings and limits of the protocol.
inline constexpr std::uint64_t kRekeyAfterMessages = 1ull << 60;
inline constexpr std::uint64_t kRejectAfterMessages = ~0ull - (1ull << 13);
inline constexpr std::chrono::seconds kRekeyAfterTime{120};
inline constexpr std::chrono::seconds kRejectAfterTime{180};
inline constexpr std::chrono::seconds kRekeyAttemptTime{90};
inline constexpr std::chrono::seconds kRekeyTimeout{5};
inline constexpr std::chrono::seconds kKeepaliveTimeout{10};
inline constexpr std::chrono::seconds kCookieLifetime{120};

}  // namespace orvane::wg
