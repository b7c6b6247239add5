// The routing Dispatcher role: joins an inbound's request for a destination to an outbound
// handler, through a pair of pipes (Dispatch) or a link the inbound brings (DispatchLink).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "tessik/common/buf/io.h"
#include "tessik/common/errors/result.h"
#include "tessik/common/net/destination.h"
#include "tessik/common/session/session.h"
#include "tessik/features/feature.h"

namespace tessik::features::routing {

class Dispatcher : public Feature {
 public:
  static constexpr Role kRole = Role::kDispatcher;
  Role Type() const override { return kRole; }

  // Returns the inbound side's link at once; sniffing, routing and the outbound run on a task of
  // their own on the caller's executor. An Unknown network: "Dispatcher: Invalid destination.".
  virtual boost::asio::awaitable<Result<buf::Link>> Dispatch(session::Context ctx, net::Destination dest) = 0;
  // Runs sniffing, routing and the outbound in the calling task and returns when the outbound is
  // done with the link. Only an invalid destination is reported; later failures close the link.
  virtual boost::asio::awaitable<Error> DispatchLink(session::Context ctx, net::Destination dest,
                                                     buf::Link link) = 0;
};

}  // namespace tessik::features::routing
