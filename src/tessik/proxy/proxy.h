// The two interfaces every proxy protocol implements: an Inbound serves accepted connections
// (TCP) or sessions (UDP) and asks the dispatcher for links; an Outbound carries a link to its
// destination through the dialer its handler gives it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <vector>

#include "tessik/common/buf/io.h"
#include "tessik/common/errors/error.h"
#include "tessik/common/net/network.h"
#include "tessik/common/session/session.h"
#include "tessik/features/routing/dispatcher.h"
#include "tessik/transport/internet/connection.h"
#include "tessik/transport/internet/dialer.h"

namespace tessik::proxy {

// What a settings record creates. Close releases what the protocol holds; the default holds
// nothing.
class Object {
 public:
  virtual ~Object() = default;
  virtual Error Close() { return {}; }
};

class Inbound : public virtual Object {
 public:
  // The networks it serves; connections of another network are never passed in.
  virtual std::vector<net::Network> Network() const = 0;
  // One accepted TCP connection, or one UDP session (then the connection is also a buf::Reader
  // that yields the client's datagrams, and each write sends one datagram back). The caller
  // closes the connection after the return.
  virtual boost::asio::awaitable<Error> Process(session::Context ctx, net::Network network,
                                                std::shared_ptr<internet::Connection> conn,
                                                std::shared_ptr<features::routing::Dispatcher> dispatcher) = 0;
};

class Outbound : public virtual Object {
 public:
  // The destination is the Target of the context's last Outbound record. Connections are opened
  // only through the dialer; Process closes what it opened on every way out.
  virtual boost::asio::awaitable<Error> Process(session::Context ctx, buf::Link link,
                                                std::shared_ptr<internet::Dialer> dialer) = 0;
};

}  // namespace tessik::proxy
