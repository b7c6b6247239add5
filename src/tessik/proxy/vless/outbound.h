// The VLESS client outbound: one connection to the server per link, through the handler's dialer
// (with the tunnel's security layer), a request header naming the user and the destination, sent
// together with the first payload, then the link's data both ways.
#pragma once

#include <chrono>
#include <memory>

#include "tessik/core/config/proxy_settings.h"
#include "tessik/core/registry.h"
#include "tessik/proxy/proxy.h"
#include "tessik/proxy/vless/encoding.h"

namespace tessik::features::policy {
class Manager;
}

namespace tessik::proxy::vless {

struct ServerEndpoint {
  net::Destination Destination;  // TCP to the server
  std::shared_ptr<const protocol::MemoryUser> User;
};

class Handler final : public proxy::Outbound {
 public:
  static Result<std::shared_ptr<Handler>> New(const config::VlessOutboundConfig& cfg,
                                              std::shared_ptr<features::policy::Manager> policy, bool cone);

  boost::asio::awaitable<Error> Process(session::Context ctx, buf::Link link,
                                        std::shared_ptr<internet::Dialer> dialer) override;

  const ServerEndpoint& Server() const { return server_; }

  // The pauses after each failed dial attempt; five attempts in all.
  static constexpr std::chrono::milliseconds kRetryPauses[5] = {
      std::chrono::milliseconds(0), std::chrono::milliseconds(200), std::chrono::milliseconds(400),
      std::chrono::milliseconds(600), std::chrono::milliseconds(800)};
  // How long the request side waits for the first payload to send it with the header.
  static constexpr std::chrono::milliseconds kFirstPayloadWait{500};

 private:
  Handler() = default;

  ServerEndpoint server_;
  std::shared_ptr<features::policy::Manager> policyManager_;
  bool cone_ = true;
};

// The constructor for VlessOutboundConfig.
Error Register(core::Registry& registry);

}  // namespace tessik::proxy::vless
