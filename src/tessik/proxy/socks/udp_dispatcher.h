// The UDP session dispatcher of one SOCKS association run: at most one outbound link at a time,
// ended after 60 s without traffic coming back, and a reading task that hands every returned
// datagram, with its origin, to the response action.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>

#include "tessik/common/buf/buffer.h"
#include "tessik/common/net/destination.h"
#include "tessik/common/session/session.h"
#include "tessik/features/routing/dispatcher.h"

namespace tessik::proxy::socks {

class UDPDispatcher : public std::enable_shared_from_this<UDPDispatcher> {
 public:
  // Called on the association's executor for each datagram that comes back; origin is where it
  // came from (the link's destination when the outbound did not say).
  using ResponseAction = std::function<boost::asio::awaitable<void>(buf::Buffer payload, net::Destination origin)>;

  UDPDispatcher(std::shared_ptr<features::routing::Dispatcher> dispatcher, ResponseAction response,
                std::chrono::nanoseconds idle = std::chrono::seconds(60));
  ~UDPDispatcher();

  boost::asio::awaitable<void> Dispatch(session::Context ctx, net::Destination dest, buf::Buffer payload);
  void Close();

 private:
  struct LinkState;
  boost::asio::awaitable<std::shared_ptr<LinkState>> getLink(session::Context ctx, net::Destination dest);
  static boost::asio::awaitable<void> readLoop(std::shared_ptr<UDPDispatcher> self, std::shared_ptr<LinkState> link);

  std::shared_ptr<features::routing::Dispatcher> dispatcher_;
  ResponseAction response_;
  std::chrono::nanoseconds idle_;
  std::mutex mu_;
  bool closed_ = false;
  std::shared_ptr<LinkState> current_;
};

}  // namespace tessik::proxy::socks
