// The SOCKS inbound: SOCKS 4, 4a and 5 with CONNECT and UDP ASSOCIATE, no-auth or password, and
// plain HTTP proxy requests on the same port handed to the HTTP proxy server.
#pragma once

#include <memory>

#include "tessik/common/protocol/headers.h"
#include "tessik/core/config/proxy_settings.h"
#include "tessik/core/registry.h"
#include "tessik/proxy/proxy.h"

namespace tessik::features::policy {
class Manager;
}
namespace tessik::proxy::http {
class Server;
}
namespace tessik::proxy {
class ConnStream;
}

namespace tessik::proxy::socks {

class UDPFilter;

class Server final : public proxy::Inbound {
 public:
  static Result<std::shared_ptr<proxy::Object>> New(const core::CreateContext& cc, const config::SocksServerConfig& cfg);

  std::vector<net::Network> Network() const override;
  boost::asio::awaitable<Error> Process(session::Context ctx, net::Network network,
                                        std::shared_ptr<internet::Connection> conn,
                                        std::shared_ptr<features::routing::Dispatcher> dispatcher) override;

  Server(config::SocksServerConfig cfg, std::shared_ptr<features::policy::Manager> policy, bool cone);

 private:
  boost::asio::awaitable<Result<protocol::RequestHeader>> handshake(const session::Context& ctx,
                                                                   internet::Connection& conn, ConnStream& stream);
  // A CONNECT request's context, destination and link once its handshake is done.
  struct Relay;
  boost::asio::awaitable<Error> processTCP(session::Context ctx, std::shared_ptr<internet::Connection> conn,
                                           std::shared_ptr<features::routing::Dispatcher> dispatcher);
  boost::asio::awaitable<Error> setUpTCP(session::Context ctx, std::shared_ptr<internet::Connection> conn,
                                         std::shared_ptr<features::routing::Dispatcher> dispatcher,
                                         std::unique_ptr<Relay>& relay);
  boost::asio::awaitable<Error> handleUDPPayload(session::Context ctx, std::shared_ptr<internet::Connection> conn,
                                                 std::shared_ptr<features::routing::Dispatcher> dispatcher);

  config::SocksServerConfig config_;
  std::shared_ptr<features::policy::Manager> policyManager_;
  bool cone_ = true;
  std::shared_ptr<UDPFilter> udpFilter_;
  std::shared_ptr<http::Server> httpServer_;
};

// The constructor for SocksServerConfig.
Error Register(core::Registry& registry);

}  // namespace tessik::proxy::socks
