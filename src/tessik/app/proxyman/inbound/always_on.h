// The inbound handler of one configured inbound: its protocol object and one worker per port and
// network, all bound to the configured listen address.
#pragma once

#include <memory>
#include <vector>

#include "tessik/app/proxyman/inbound/worker.h"
#include "tessik/core/instance.h"
#include "tessik/features/inbound/inbound.h"

namespace tessik::proxyman::inbound {

class AlwaysOnInboundHandler final : public features::inbound::Handler {
 public:
  static Result<std::shared_ptr<AlwaysOnInboundHandler>> New(core::Instance& instance,
                                                             const config::InboundHandlerConfig& config);

  const std::string& Tag() const override { return tag_; }
  Error Start() override;
  Error Close() override;

  const std::shared_ptr<proxy::Inbound>& GetInbound() const { return proxy_; }
  const config::ReceiverConfig& ReceiverSettings() const { return receiverConfig_; }
  const config::ProxySettings& ProxySettings() const { return proxyConfig_; }
  // The bound ports, in worker order (useful when the configuration asks for port 0).
  std::vector<net::Port> Ports() const;
  // The bound address of every worker, with its network.
  std::vector<net::Destination> Addrs() const;

 private:
  AlwaysOnInboundHandler() = default;

  std::string tag_;
  config::ReceiverConfig receiverConfig_;
  config::ProxySettings proxyConfig_;
  std::shared_ptr<proxy::Inbound> proxy_;
  std::vector<std::shared_ptr<Worker>> workers_;
};

// The pass-through every worker hands to its protocol: the real routing dispatcher, except for
// the multiplexing marker, which this core refuses.
std::shared_ptr<features::routing::Dispatcher> NewMuxPassThrough(core::Instance& instance, Error& err);

}  // namespace tessik::proxyman::inbound
