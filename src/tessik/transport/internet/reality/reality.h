// REALITY, the tunnel's security layer (client side): a browser-shaped TLS 1.3 handshake whose
// session id carries an authenticator only the tunnel server can open, and whose certificate
// proves the server knows the same key. A peer with a genuine certificate gets a short browser
// visit (the spider) and the dial fails.
//
//   RegisterClient();                       // once; the TCP transport finds it under "reality"
//   auto conn = co_await UClient(ctx, std::move(tcp), config, dest);   // a UConn on success
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessik/common/errors/result.h"
#include "tessik/common/net/address.h"
#include "tessik/common/net/destination.h"
#include "tessik/common/session/session.h"
#include "tessik/common/signal/done.h"
#include "tessik/core/config/proxy_settings.h"
#include "tessik/common/net/readable.h"
#include "tessik/transport/internet/connection.h"
#include "tls/certificate.h"
#include "tls/client_hello.h"
#include "tls/connection.h"
#include "tls/fingerprints/fingerprint.h"
#include "tls/stream/tls_stream.h"

namespace tessik::internet::reality {

using Key32 = std::array<std::uint8_t, 32>;

// Registers UClient under "reality" with the transport's security registry (idempotent).
void RegisterClient();

// The REALITY handshake over a connected TCP connection; the result is a UConn.
boost::asio::awaitable<Result<std::shared_ptr<Connection>>> UClient(session::Context ctx,
                                                                     std::shared_ptr<Connection> conn,
                                                                     std::shared_ptr<const config::RealityConfig> config,
                                                                     net::Destination dest);

// The connection REALITY hands to the protocol above it: TLS application data over the socket.
// The engine and the socket stay reachable for the Vision flow (unread buffers, Detach, raw I/O).
class UConn final : public Connection,
                    public TlsLayered,
                    public net::ReadableWaiter,
                    public net::ScatterReader,
                    public std::enable_shared_from_this<UConn> {
 public:
  // The configuration is the outbound's one copy, shared by all its connections.
  UConn(std::unique_ptr<orvane::tls::TlsStream> stream, std::shared_ptr<const config::RealityConfig> config,
        std::string serverName);
  ~UConn() override;

  boost::asio::awaitable<net::IoResult> ReadSome(std::span<std::uint8_t> out) override;
  // A record decrypted straight into the buffers (see TlsStream::ReadSomeV).
  boost::asio::awaitable<net::IoResult> ReadSomeV(std::span<const std::span<std::uint8_t>> outs) override;
  // The pieces as full records and one socket write, encrypted from where they lie.
  boost::asio::awaitable<net::IoResult> WriteAll(std::span<const boost::asio::const_buffer> pieces) override;
  // Until the TLS stream has something to read (see TlsStream::WaitReadable).
  boost::asio::awaitable<void> WaitReadable() override;
  // Best-effort close_notify (never waits), then closes the socket; idempotent.
  void Close() override;
  net::Destination LocalAddr() const override;
  net::Destination RemoteAddr() const override;

  // After a completed handshake: the negotiated server name as an address; none before.
  std::optional<net::Address> HandshakeAddress() const;

  const config::RealityConfig& Config() const { return *config_; }
  const std::string& ServerName() const { return serverName_; }
  const Key32& AuthKey() const { return authKey_; }
  bool Verified() const { return verified_; }

  // What the Vision flow needs to leave the TLS layer for the socket beneath.
  boost::asio::ip::tcp::socket* UnderlyingSocket() override { return &stream_->socket(); }
  std::vector<std::uint8_t> TakeUnreadPlaintext() override { return stream_->TakeUnreadPlaintext(); }
  std::vector<std::uint8_t> TakeUndecrypted() override { return stream_->TakeUndecrypted(); }
  void DetachWrites() override { stream_->connection().DetachWrites(); }
  void AllowReadAhead() override { stream_->connection().SetReadAhead(true); }
  bool ReadsAhead() override { return stream_->connection().readAhead(); }

  orvane::tls::TlsStream& Stream() { return *stream_; }
  orvane::tls::Connection& Engine() { return stream_->connection(); }
  boost::asio::ip::tcp::socket& Socket() { return stream_->socket(); }

 private:
  friend boost::asio::awaitable<Result<std::shared_ptr<Connection>>> UClient(session::Context,
                                                                              std::shared_ptr<Connection>,
                                                                              std::shared_ptr<const config::RealityConfig>,
                                                                              net::Destination);
  std::unique_ptr<orvane::tls::TlsStream> stream_;
  std::shared_ptr<const config::RealityConfig> config_;
  std::string serverName_;
  Key32 authKey_{};
  bool verified_ = false;
  bool handshakeDone_ = false;
  bool closed_ = false;  // touched on the socket's executor only
  void closeNow();
};

// ---- The steps, exposed so they can be checked on their own. ----

// The 16 bytes sealed into the session id: version 26.3.27, a zero, the time (big-endian), short id.
std::array<std::uint8_t, 16> SessionIdPlaintext(std::uint32_t unixTime, const std::array<std::uint8_t, 8>& shortId);

// Steps 5–11 of the handshake on a built, unsent hello: zero the session id, derive AuthKey from
// the hello's X25519 share and the server key, seal the plaintext into the session id (both in
// the parsed hello and in its serialized bytes). Errors carry the exact texts of the failure table.
Result<Key32> SealHello(orvane::tls::ClientHelloState& hello, const orvane::tls::Fingerprint& fp,
                        const config::RealityConfig& config, std::uint32_t unixTime);

// The certificate check run inside the handshake. `verified` is set when the peer proved the
// shared key; ordinary verification (trust store, server name) otherwise. The Show lines name
// `localAddr`.
struct PeerCheck {
  const config::RealityConfig& config;
  const std::string& serverName;
  const Key32& authKey;
  const orvane::tls::TrustStore& trust;
  std::string localAddr;
};
orvane::tls::Status VerifyPeerCertificate(const PeerCheck& check, const orvane::tls::PeerCertificateInfo& info,
                                          bool& verified);

// A draw between a and b: a when equal, else min(a, b) + a uniform integer in [0, |b − a|).
std::int64_t RandomBetween(std::int64_t a, std::int64_t b);

// The Chrome the spider poses as: major version for a moment (anchor 144 on 2026-01-13, steps of
// 25–45 days from a per-machine sequence), its brand list, and the navigation headers.
int ChromeMajorVersion(std::int64_t unixTimeNow);
int ChromeMajorVersion();  // now; computed once per process
std::string ChromeBrandList(int version);
std::vector<std::pair<std::string, std::string>> NavigationHeaders(int version);

// The spider's path set for a server name (starts with SpiderX, only grows, bounded).
// Adds the href values of `body` that start with "/" (after cutting `prefix` off absolute ones)
// and contain no "."; returns the set's size.
std::size_t SpiderLearn(const std::string& serverName, const std::string& spiderX, const std::string& prefix,
                        std::string_view body);
std::string SpiderPick(const std::string& serverName, const std::string& spiderX);
std::vector<std::string> SpiderPaths(const std::string& serverName);

// Runs the spider over an unverified connection on a task of its own and closes the connection
// when its requests are done (or its bounded lifetime ends).
void StartSpider(std::shared_ptr<UConn> conn, std::string localAddr);
// Ends every running spider (their connections close); an instance's Close calls it.
void CloseSpiders();

}  // namespace tessik::internet::reality
