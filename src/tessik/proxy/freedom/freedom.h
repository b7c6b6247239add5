// The direct exit: dials the session's destination itself (TCP, or UDP datagram by datagram)
// and copies both ways under the idle and half-close time-outs of its policy level.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "tessik/core/config/proxy_settings.h"
#include "tessik/core/registry.h"
#include "tessik/proxy/proxy.h"

namespace tessik::features::policy {
class Manager;
}

namespace tessik::proxy::freedom {

class Handler final : public proxy::Outbound {
 public:
  Handler(config::FreedomConfig cfg, std::shared_ptr<features::policy::Manager> policy)
      : config_(std::move(cfg)), policyManager_(std::move(policy)) {}
  boost::asio::awaitable<Error> Process(session::Context ctx, buf::Link link,
                                        std::shared_ptr<internet::Dialer> dialer) override;

  // The pauses after each failed dial attempt; five attempts in all.
  static constexpr std::chrono::milliseconds kRetryPauses[5] = {std::chrono::milliseconds(0), std::chrono::milliseconds(100),
                                                                std::chrono::milliseconds(200), std::chrono::milliseconds(300),
                                                                std::chrono::milliseconds(400)};

 private:
  struct Attempt {
    std::shared_ptr<internet::Connection> conn;
    net::Destination dialled;  // after the domain strategy's resolution
    Error err;
  };
  // One dial attempt: the domain strategy's resolution, then the dial.
  boost::asio::awaitable<Attempt> dialOnce(session::Context ctx, std::shared_ptr<internet::Dialer> dialer,
                                           net::Destination dest, net::Destination original, net::Address gateway);

  config::FreedomConfig config_;
  std::shared_ptr<features::policy::Manager> policyManager_;
};

// The constructor for FreedomConfig.
Error Register(core::Registry& registry);

}  // namespace tessik::proxy::freedom
