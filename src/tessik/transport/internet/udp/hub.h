// The UDP listener of the inbound UDP workers: a receive task hands each datagram, with its
// source, to the worker's callback; WriteTo sends replies from the same socket.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <functional>
#include <memory>

#include "tessik/common/buf/buffer.h"
#include "tessik/common/errors/result.h"
#include "tessik/common/net/destination.h"
#include "tessik/common/session/session.h"

namespace tessik::internet::udp {

struct Packet {
  buf::Buffer Payload;
  net::Destination Source;
};

// Called on the hub's executor; it must not wait on a slow consumer (a full session drops).
using PacketHandler = std::function<boost::asio::awaitable<void>(Packet)>;

class Hub : public std::enable_shared_from_this<Hub> {
 public:
  // "localhost" means 127.0.0.1; another domain: "domain address is not allowed for listening: ".
  static Result<std::shared_ptr<Hub>> ListenUDP(const session::Context& ctx, const net::Address& address,
                                                net::Port port, PacketHandler handler);

  boost::asio::awaitable<Result<std::size_t>> WriteTo(std::span<const std::uint8_t> payload, net::Destination dest);
  net::Destination Addr() const { return addr_; }
  boost::asio::any_io_executor Executor() { return socket_.get_executor(); }
  // Ends the receive task and releases the port before it returns.
  void Close();

  Hub(boost::asio::io_context& io, PacketHandler handler) : io_(io), socket_(io), handler_(std::move(handler)) {}

 private:
  static boost::asio::awaitable<void> receiveLoop(std::shared_ptr<Hub> self);

  boost::asio::io_context& io_;
  boost::asio::ip::udp::socket socket_;
  PacketHandler handler_;
  net::Destination addr_;
};

}  // namespace tessik::internet::udp
