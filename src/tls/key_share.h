// Key exchange for the key_share extension (RFC 8446 §4.2.8): X25519, P-256 and P-384 (ECDH, uncompressed
// points) and the X25519MLKEM768 hybrid (code point 0x11EC: ML-KEM-768 part first, then X25519).
#pragma once

#include <memory>
#include <optional>

#include "crypto/x25519.h"

#include "tls/types.h"

namespace orvane::tls {

bool KeyShareGroupSupported(std::uint16_t group);

// A client's private key share. Built before the ClientHello is sent and readable by its owner
// (the hello's builder may need the X25519 private key).
class KeySharePrivate {
 public:
  static Result<KeySharePrivate> Generate(std::uint16_t group);
  // A fixed X25519 private key (test traces, deterministic hellos).
  static Result<KeySharePrivate> FromX25519Private(ByteSpan privateKey);
  KeySharePrivate(KeySharePrivate&&) noexcept;
  KeySharePrivate& operator=(KeySharePrivate&&) noexcept;
  ~KeySharePrivate();

  std::uint16_t group() const { return group_; }
  // The key_exchange bytes sent in the ClientHello.
  const Bytes& publicShare() const { return public_; }
  // The X25519 private key of a pure X25519 share or of the hybrid's X25519 half; empty otherwise.
  ByteSpan x25519Private() const;
  // Its public half (the share's last 32 bytes); empty where there is no X25519 key.
  ByteSpan x25519Public() const;
  // The private scalar of the share (X25519 key, P-256 or P-384 scalar, or ML-KEM decapsulation key + X25519 key).
  Bytes PrivateBytes() const;
  // Shared secret from the server's key_exchange bytes; illegal_parameter on a malformed share.
  Result<Bytes> Derive(ByteSpan serverShare) const;

 private:
  struct Impl;
  std::optional<crypto::X25519KeyPair> x25519Pair() const;
  KeySharePrivate(std::uint16_t group, std::unique_ptr<Impl> impl, Bytes pub);
  std::uint16_t group_;
  std::unique_ptr<Impl> impl_;
  Bytes public_;
};

// Shares made ahead of need, for a client whose connections should not wait for key generation
// (an ML-KEM key, an X25519 scalar multiplication) between connecting and sending its hello. A
// hello takes a ready share; its connection refills the reserve once the hello is out, while it
// waits for the server. Every share is handed out once and belongs to its hello from then on.
// Thread-safe.
inline constexpr std::size_t kReservedSharesPerGroup = 2;
std::optional<KeySharePrivate> TakeReservedKeyShare(std::uint16_t group);  // nullopt: none ready
// Generates, for every group a hello has asked the reserve for, until it holds
// kReservedSharesPerGroup; nothing for groups never asked for.
void RefillKeyShareReserve();

// The server's half: answers a client share with its own share and the shared secret.
struct ServerKeyExchange {
  Bytes serverShare;
  Bytes sharedSecret;
};
// `ahead`: the X25519 pair to answer an X25519 or hybrid share with (made ahead of the hello; used
// for this exchange only); made here when null.
Result<ServerKeyExchange> ServerExchange(std::uint16_t group, ByteSpan clientShare,
                                         const crypto::X25519KeyPair* ahead = nullptr);

}  // namespace orvane::tls
