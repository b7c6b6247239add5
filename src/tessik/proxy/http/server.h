// The HTTP proxy inbound: CONNECT tunnels and plain requests in absolute form, keep-alive across
// requests when the client asks for it, optional Basic proxy authentication.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tessik/core/config/proxy_settings.h"
#include "tessik/core/registry.h"
#include "tessik/proxy/proxy.h"

namespace tessik::features::policy {
class Manager;
}

namespace tessik::proxy::http {

class Server final : public proxy::Inbound {
 public:
  static Result<std::shared_ptr<proxy::Object>> New(const core::CreateContext& cc, const config::HttpServerConfig& cfg);

  Server(config::HttpServerConfig cfg, std::shared_ptr<features::policy::Manager> policy);

  std::vector<net::Network> Network() const override;
  boost::asio::awaitable<Error> Process(session::Context ctx, net::Network network,
                                        std::shared_ptr<internet::Connection> conn,
                                        std::shared_ptr<features::routing::Dispatcher> dispatcher) override;
  // The given bytes are read before the connection's own.
  boost::asio::awaitable<Error> ProcessWithFirstbyte(session::Context ctx, net::Network network,
                                                     std::shared_ptr<internet::Connection> conn,
                                                     std::shared_ptr<features::routing::Dispatcher> dispatcher,
                                                     std::vector<std::uint8_t> first);

 private:
  config::HttpServerConfig config_;
  std::shared_ptr<features::policy::Manager> policyManager_;
};

// The constructor for HttpServerConfig.
Error Register(core::Registry& registry);

}  // namespace tessik::proxy::http
