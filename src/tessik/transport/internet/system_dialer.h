// The system dialer: opens the operating system's sockets for the transports. TCP connects with
// a 16 s time-out, TCP keep-alive (45 s idle and interval) and an optional local address; UDP
// gives an unconnected socket wrapped so each write goes to the destination.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "tessik/common/errors/result.h"
#include "tessik/common/net/destination.h"
#include "tessik/common/session/session.h"
#include "tessik/core/config/config.h"
#include "tessik/transport/internet/connection.h"

namespace tessik::internet {

class SystemDialer {
 public:
  virtual ~SystemDialer() = default;
  // source: the local address to bind (none or the any-address: let the system choose).
  virtual boost::asio::awaitable<Result<std::shared_ptr<Connection>>> Dial(session::Context ctx, net::Address source,
                                                                           net::Destination dest,
                                                                           const config::SocketConfig* sockopt) = 0;
  virtual std::optional<net::Address> DestIpAddress() const { return std::nullopt; }
};

class DefaultSystemDialer final : public SystemDialer {
 public:
  explicit DefaultSystemDialer(std::chrono::milliseconds connectTimeout = std::chrono::seconds(16))
      : connectTimeout_(connectTimeout) {}
  boost::asio::awaitable<Result<std::shared_ptr<Connection>>> Dial(session::Context ctx, net::Address source,
                                                                   net::Destination dest,
                                                                   const config::SocketConfig* sockopt) override;

 private:
  std::chrono::milliseconds connectTimeout_;
};

// The process-wide system dialer.
SystemDialer& EffectiveSystemDialer();

}  // namespace tessik::internet
