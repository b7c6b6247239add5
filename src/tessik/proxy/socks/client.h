// The SOCKS outbound: each connection routed to it goes through one upstream SOCKS5 server, a TCP
// target as CONNECT, UDP as a UDP ASSOCIATE with the datagrams in the SOCKS5 UDP format.
#pragma once

#include <chrono>
#include <memory>

#include "tessik/common/net/destination.h"
#include "tessik/common/protocol/headers.h"
#include "tessik/core/config/proxy_settings.h"
#include "tessik/core/registry.h"
#include "tessik/proxy/proxy.h"

namespace tessik::features::policy {
class Manager;
}

namespace tessik::proxy::socks {

// The upstream server: its TCP endpoint and its user, if any (a MemoryUser with an Account).
struct ServerEndpoint {
  net::Destination destination;
  std::shared_ptr<const protocol::MemoryUser> user;
};

class Client final : public proxy::Outbound {
 public:
  // Fails without a server address, and for a server that cannot be used (no port, a user name
  // or password over 255 bytes).
  static Result<std::shared_ptr<Client>> New(const config::SocksClientConfig& cfg,
                                             std::shared_ptr<features::policy::Manager> policy);

  boost::asio::awaitable<Error> Process(session::Context ctx, buf::Link link,
                                        std::shared_ptr<internet::Dialer> dialer) override;

  const ServerEndpoint& Server() const { return server_; }

  // The pauses after each failed dial attempt; five attempts in all.
  static constexpr std::chrono::milliseconds kRetryPauses[5] = {
      std::chrono::milliseconds(0), std::chrono::milliseconds(100), std::chrono::milliseconds(200),
      std::chrono::milliseconds(300), std::chrono::milliseconds(400)};

  Client(ServerEndpoint server, std::shared_ptr<features::policy::Manager> policy)
      : server_(std::move(server)), policyManager_(std::move(policy)) {}

 private:
  ServerEndpoint server_;
  std::shared_ptr<features::policy::Manager> policyManager_;
};

// Datagrams over the UDP connection to the relay. The writer sends one SOCKS5 UDP datagram per
// buffer, to the buffer's own UDP destination or else to the association's target; a payload
// that cannot fit one datagram buffer is dropped.
std::shared_ptr<buf::Writer> NewUDPWriter(std::shared_ptr<internet::Connection> conn, net::Destination target);
// The reader yields one buffer per datagram, marked with the source its header names. Only the
// relay's own datagrams count: others arriving at the socket are dropped.
std::shared_ptr<buf::Reader> NewUDPReader(std::shared_ptr<internet::Connection> conn);

// The constructor for SocksClientConfig.
Error RegisterClient(core::Registry& registry);

}  // namespace tessik::proxy::socks
