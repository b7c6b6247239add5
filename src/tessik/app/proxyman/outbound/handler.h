// The outbound handler: wraps one outbound protocol, is its Dialer (stream settings, counters)
// and turns the protocol's result into the link's end.
#pragma once

#include <memory>
#include <string>

#include "tessik/app/stats/counter.h"
#include "tessik/core/config/config.h"
#include "tessik/core/instance.h"
#include "tessik/features/outbound/outbound.h"
#include "tessik/proxy/proxy.h"
#include "tessik/transport/internet/dialer.h"
#include "tessik/transport/internet/memory_stream_config.h"

namespace tessik::proxyman::outbound {

// Joins two roles in one object: the manager sees a handler that takes links, and the wrapped
// protocol sees a dialer that opens connections. New fills the fields once and the shown methods
// only read them afterwards, so dispatches can run side by side without a lock here. Instances
// must be owned by a shared_ptr, because Dispatch hands out shared ownership of the handler as the
// dialer.
class Handler final : public features::outbound::Handler,
                      public internet::Dialer,
                      public std::enable_shared_from_this<Handler> {
 public:
  static Result<std::shared_ptr<Handler>> New(core::Instance& instance, const config::OutboundHandlerConfig& config);

  const std::string& Tag() const override { return tag_; }
  boost::asio::awaitable<void> Dispatch(session::Context ctx, buf::Link link) override;
  Error Start() override { return {}; }
  Error Close() override;

  std::optional<net::Address> DestIpAddress() const override { return std::nullopt; }
  boost::asio::awaitable<Result<std::shared_ptr<internet::Connection>>> Dial(session::Context ctx,
                                                                             net::Destination dest) override;
  void SetOutboundGateway(const session::Context& ctx, session::Outbound& ob) override;

  const std::shared_ptr<proxy::Outbound>& GetOutbound() const { return proxy_; }
  const config::SenderConfig& SenderSettings() const { return senderSettings_; }
  const config::ProxySettings& ProxySettings() const { return proxyConfig_; }
  const std::shared_ptr<stats::Counter>& UplinkCounter() const { return uplinkCounter_; }
  const std::shared_ptr<stats::Counter>& DownlinkCounter() const { return downlinkCounter_; }

 private:
  // Private so that New is the only way to build a handler, which ensures shared ownership and a
  // non-null proxy_ in what callers receive.
  Handler() = default;

  std::string tag_;
  config::SenderConfig senderSettings_;
  // Null when the configuration has no stream settings; Dial passes it on as it is.
  std::shared_ptr<const internet::MemoryStreamConfig> streamSettings_;
  config::ProxySettings proxyConfig_;
  std::shared_ptr<proxy::Outbound> proxy_;
  // Either counter may be null: the handler has no tag, the policy leaves it off, or registration
  // failed.
  std::shared_ptr<stats::Counter> uplinkCounter_;
  std::shared_ptr<stats::Counter> downlinkCounter_;
};

}  // namespace tessik::proxyman::outbound
