// A port the core listens on stays the core's: binding it a second time fails, also for a socket
// that asks to share the address (SO_REUSEADDR). On Windows such a socket would otherwise be
// given the port and with it the core's connections and datagrams.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tessik/transport/internet/dial.h"
#include "tessik/transport/internet/udp/hub.h"

namespace tessik::internet {
namespace {

namespace asio = boost::asio;

template <class Socket, class Endpoint>
boost::system::error_code bindAgain(Socket& s, const Endpoint& ep, bool reuseAddress) {
  boost::system::error_code ec;
  s.open(ep.protocol(), ec);
  if (ec) return ec;
  s.set_option(asio::socket_base::reuse_address(reuseAddress), ec);
  if (ec) return ec;
  s.bind(ep, ec);
  return ec;
}

TEST(ExclusiveListeners, ASecondTcpBindingOfTheCoresPortFails) {
  auto listener = ListenTCP({}, net::LocalHostIP(), 0, nullptr, [](std::shared_ptr<Connection> c, auto) { c->Close(); });
  ASSERT_TRUE(listener.Ok()) << listener.error().String();
  const net::Port port = (*listener)->Addr().port;
  asio::io_context io;
  for (bool reuse : {false, true}) {
    asio::ip::tcp::acceptor other(io);
    EXPECT_TRUE(bindAgain(other, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), reuse))
        << "SO_REUSEADDR " << reuse;
  }
  auto second = ListenTCP({}, net::LocalHostIP(), port, nullptr, [](std::shared_ptr<Connection> c, auto) { c->Close(); });
  ASSERT_FALSE(second.Ok());
  EXPECT_NE(second.error().String().find("bind"), std::string::npos) << second.error().String();
  (void)(*listener)->Close();
}

TEST(ExclusiveListeners, ASecondUdpBindingOfTheCoresPortFails) {
  auto ignore = [](udp::Packet) -> asio::awaitable<void> { co_return; };
  auto hub = udp::Hub::ListenUDP({}, net::LocalHostIP(), 0, ignore);
  ASSERT_TRUE(hub.Ok()) << hub.error().String();
  const net::Port port = (*hub)->Addr().port;
  asio::io_context io;
  for (bool reuse : {false, true}) {
    asio::ip::udp::socket other(io);
    EXPECT_TRUE(bindAgain(other, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port), reuse))
        << "SO_REUSEADDR " << reuse;
  }
  auto second = udp::Hub::ListenUDP({}, net::LocalHostIP(), port, ignore);
  ASSERT_FALSE(second.Ok());
  EXPECT_NE(second.error().String().find("bind"), std::string::npos) << second.error().String();
  (*hub)->Close();
}

}  // namespace
}  // namespace tessik::internet
