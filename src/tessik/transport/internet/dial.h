// The transport layer's dialing and listening entry points and their registries: transports
// register a dial and a listen function under their protocol name, security layers a client
// handshake under their type name. The built-in "tcp" and "udp" are always present.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "tessik/common/errors/result.h"
#include "tessik/common/net/destination.h"
#include "tessik/common/session/session.h"
#include "tessik/core/config/config.h"
#include "tessik/transport/internet/connection.h"
#include "tessik/transport/internet/memory_stream_config.h"

namespace tessik::internet {

using ConnResult = Result<std::shared_ptr<Connection>>;

using DialFunc = std::function<boost::asio::awaitable<ConnResult>(session::Context, net::Destination,
                                                                  std::shared_ptr<const MemoryStreamConfig>)>;
// The client side of a security layer, run on a connected socket.
using SecurityClient = std::function<boost::asio::awaitable<ConnResult>(
    session::Context, std::shared_ptr<Connection>, const MemoryStreamConfig&, net::Destination)>;

// Fails with name + " dialer already registered".
Error RegisterTransportDialer(const std::string& name, DialFunc dial);
// Fails with "security " + type + " is already registered".
Error RegisterSecurityClient(const std::string& type, SecurityClient client);
// None when the type has no client.
SecurityClient FindSecurityClient(const std::string& type);

// A TCP destination goes through the transport named by the settings (defaults when none); a
// UDP destination through "udp".
boost::asio::awaitable<ConnResult> Dial(session::Context ctx, net::Destination dest,
                                        std::shared_ptr<const MemoryStreamConfig> settings);
// Opens the socket through the system dialer; the gateway of the context's last Outbound record
// becomes the local address.
boost::asio::awaitable<ConnResult> DialSystem(session::Context ctx, net::Destination dest,
                                              const config::SocketConfig* sockopt);

// A listening socket. Accepted connections go to the handler, each with the executor it is
// pinned to; the handler starts the connection's task there.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual net::Destination Addr() const = 0;
  // Stops accepting and releases the port before it returns.
  virtual Error Close() = 0;
};

using ConnHandler = std::function<void(std::shared_ptr<Connection>, boost::asio::any_io_executor)>;

// "localhost" means 127.0.0.1; any other domain is refused. The address is bound exactly.
Result<std::shared_ptr<Listener>> ListenTCP(const session::Context& ctx, const net::Address& address, net::Port port,
                                            std::shared_ptr<const MemoryStreamConfig> settings, ConnHandler handler);

}  // namespace tessik::internet
