// DefaultDispatcher: records the destination in the connection's Outbound record, sniffs the
// first bytes when asked to, asks the router for an outbound and hands the link to it.
#pragma once

#include <memory>

#include "tessik/app/dispatcher/sniff_result.h"
#include "tessik/core/instance.h"
#include "tessik/features/outbound/outbound.h"
#include "tessik/features/policy/policy.h"
#include "tessik/features/routing/dispatcher.h"
#include "tessik/features/routing/router.h"
#include "tessik/features/stats/stats.h"

namespace tessik::dispatcher {

class DefaultDispatcher final : public features::routing::Dispatcher,
                                public std::enable_shared_from_this<DefaultDispatcher> {
 public:
  // Its features are found once the instance has them all.
  static Result<std::shared_ptr<DefaultDispatcher>> New(core::Instance& instance);

  boost::asio::awaitable<Result<buf::Link>> Dispatch(session::Context ctx, net::Destination dest) override;
  boost::asio::awaitable<Error> DispatchLink(session::Context ctx, net::Destination dest, buf::Link link) override;
  Error Start() override { return {}; }
  Error Close() override { return {}; }

 private:
  DefaultDispatcher() = default;
  static session::Context prepare(session::Context ctx, const net::Destination& dest);
  boost::asio::awaitable<Error> sniffAndRoute(session::Context ctx, net::Destination dest, buf::Link link);
  // The outbound handler for the link by the forced tag, the routing rules or the default; none
  // (the link ended) when the named handler does not exist.
  std::shared_ptr<features::outbound::Handler> pickHandler(const session::Context& ctx, const buf::Link& link,
                                                           const net::Destination& dest);

  std::shared_ptr<features::outbound::Manager> ohm_;
  std::shared_ptr<features::routing::Router> router_;
  std::shared_ptr<features::policy::Manager> policy_;
  std::shared_ptr<features::stats::Manager> stats_;
};

// The sniffed domain replaces (or, route-only, steers) the destination when it is not excluded
// and the protocol is asked for: an override entry fits when either text is a prefix of the other.
bool ShouldOverride(const SniffResult& result, const session::SniffingRequest& request);

}  // namespace tessik::dispatcher
