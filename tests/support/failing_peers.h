// Loopback peers that fail in one particular way, for tests of transport error handling:
// a closed port, a server that resets, one that never answers, one that hangs up without answering, a TLS
// server with a certificate nobody trusts, and a SOCKS5 server that refuses with a reply code.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace orvane::testing {

enum class PeerKind {
  kResetAfterRequest,  // reads the request, then aborts with a TCP reset
  kSilent,             // accepts and never answers
  kCloseAfterRequest,  // reads the request and ends the connection cleanly without a byte
  kUntrustedTls,       // TLS with a certificate from a CA of its own
  kSocksRefuse,        // SOCKS5 without authentication, then the reply code `socksReply`
};

class FailingPeer {
 public:
  explicit FailingPeer(PeerKind kind, uint8_t socksReply = 0);
  ~FailingPeer();
  FailingPeer(const FailingPeer&) = delete;
  FailingPeer& operator=(const FailingPeer&) = delete;
  uint16_t port() const { return port_; }

 private:
  void run();
  void serve(int fd);

  PeerKind kind_;
  uint8_t socksReply_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  void* tlsCtx_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A loopback port with nothing listening on it (bound once, then released).
uint16_t closedPort();

}  // namespace orvane::testing
