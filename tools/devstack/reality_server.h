// The test world's REALITY tunnel server, on our own TLS engine's server side: a hello whose
// session id opens under the server's X25519 key (right version, fresh time, known short id) gets
// a TLS 1.3 handshake with an Ed25519 certificate whose signature field is the HMAC the client
// checks, and the decrypted stream goes to `serve`; any other hello is relayed byte for byte to
// the "real site" on loopback. Everything listens on and dials 127.0.0.1 only.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "byte_stream.h"
#include "crypto/x25519.h"

namespace devstack {

struct RealityServerOptions {
  std::array<std::uint8_t, 32> privateKey{};             // X25519
  std::vector<std::array<std::uint8_t, 8>> shortIds;     // zero-padded, as the client sends them
  std::array<std::uint8_t, 3> version{26, 3, 27};        // the client version accepted
  std::int64_t maxTimeDiffSeconds = 120;                 // |client time − now| allowed
  std::int64_t clockSkewSeconds = 0;                     // tests: this server's clock runs ahead by this
  std::string certificateName = "www.orvane.test";       // subject of the per-connection certificate
  std::uint16_t realSitePort = 0;                        // where refused hellos go (127.0.0.1)
  // When set (32 bytes): the ML-DSA-65 key seed; the certificate's first extension then carries the
  // signature of HMAC(AuthKey, Ed25519 key ‖ ClientHello ‖ ServerHello) for clients that check it.
  std::vector<std::uint8_t> mldsa65Seed;
  std::function<void(ByteStream&)> serve;                // runs on the connection's thread
  // Test hook: every first flight as received (record headers included), before any decision.
  std::function<void(const std::vector<std::uint8_t>&)> onHello;
};

// Why a hello was refused ("" when accepted); the key the client derived when accepted.
struct HelloVerdict {
  std::string refused;
  std::array<std::uint8_t, 32> authKey{};
};
// Pure check of one ClientHello handshake message (4-byte header included) at time `now`. A
// running server passes its key pair (made once from options.privateKey), so the agreement does
// not compute the public half again for every hello; without it the private key alone is used.
HelloVerdict CheckRealityHello(const std::uint8_t* msg, std::size_t len, const RealityServerOptions& options,
                               std::int64_t now, const orvane::crypto::X25519KeyPair* own = nullptr);

// Reads TLS records from the socket until one whole ClientHello message is in; the raw bytes
// (for a relay) and the message. False on EOF, a non-handshake record or more than 64 KiB.
bool ReadFirstFlight(int fd, std::vector<std::uint8_t>& raw, std::vector<std::uint8_t>& helloMessage);
// The same over bytes already in memory (the fuzz target's entry); `need` says whether more is needed.
bool ParseFirstFlight(const std::vector<std::uint8_t>& raw, std::vector<std::uint8_t>& helloMessage, bool& need);

class RealityServer {
 public:
  RealityServer() = default;
  RealityServer(const RealityServer&) = delete;
  RealityServer& operator=(const RealityServer&) = delete;
  // Stops accepting, shuts the connections in flight and waits (at most 5 s) for their threads.
  ~RealityServer();

  // Binds 127.0.0.1:port (0: the system chooses) and starts accepting.
  bool start(RealityServerOptions options, std::uint16_t port, std::string& err);
  std::uint16_t port() const { return port_; }
  void stop();

  // Counters for tests: handshakes completed, hellos relayed to the real site.
  int accepted() const;
  int relayed() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
  std::uint16_t port_ = 0;
};

// Loads or creates state/reality-<code>.key (32 raw bytes, owner-only): the X25519 private key of
// one country's server. Gives the public half as base64url without padding.
bool realityKey(const std::string& stateDir, const std::string& code, std::array<std::uint8_t, 32>& privateKey,
                std::string& publicKey, std::string& err);

}  // namespace devstack
