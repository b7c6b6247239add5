// Dialer: what an outbound protocol opens connections through. The outbound handler implements
// it, applying the outbound's stream settings; no outbound opens a socket itself.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "tessik/common/errors/result.h"
#include "tessik/common/net/destination.h"
#include "tessik/common/session/session.h"
#include "tessik/transport/internet/connection.h"

namespace tessik::internet {

class Dialer {
 public:
  virtual ~Dialer() = default;
  // The server address resolved in advance; none on this platform.
  virtual std::optional<net::Address> DestIpAddress() const = 0;
  // TCP: a stream already through the security handshake. UDP: each write is one datagram to the
  // destination, each read one datagram from it. Stored as Conn of the context's last Outbound.
  virtual boost::asio::awaitable<Result<std::shared_ptr<Connection>>> Dial(session::Context ctx,
                                                                           net::Destination dest) = 0;
  // Fills Gateway from a configured send-through address while it is still empty.
  virtual void SetOutboundGateway(const session::Context& ctx, session::Outbound& ob) = 0;
};

}  // namespace tessik::internet
