// The block exit: answers nothing or the fixed 403 text, then cuts the link.
#pragma once

#include "tessik/core/config/proxy_settings.h"
#include "tessik/core/registry.h"
#include "tessik/proxy/proxy.h"

namespace tessik::proxy::blackhole {

class Handler final : public proxy::Outbound {
 public:
  explicit Handler(config::BlackholeConfig cfg) : config_(cfg) {}
  boost::asio::awaitable<Error> Process(session::Context ctx, buf::Link link,
                                        std::shared_ptr<internet::Dialer> dialer) override;

 private:
  config::BlackholeConfig config_;
};

// The constructor for BlackholeConfig.
Error Register(core::Registry& registry);

}  // namespace tessik::proxy::blackhole
