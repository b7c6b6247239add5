// Both ends the core opens on loopback send small writes at once: a response head and its body
// written one after the other must not wait for the peer's delayed acknowledgement (about 40 ms
// per exchange on Linux), which capped a keep-alive HTTP client at about 25 requests per second
// per connection.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <future>

#include "tessik/transport/internet/connection.h"
#include "tessik/transport/internet/dial.h"
#include "../../co_run.h"

namespace tessik::internet {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

bool noDelay(tcp::socket* s) {
  if (!s) return false;
  tcp::no_delay option;
  boost::system::error_code ec;
  s->get_option(option, ec);
  return !ec && option.value();
}

// The dialled connection, or none when the dial failed.
asio::awaitable<std::shared_ptr<Connection>> dialLoopback(net::Port port) {
  session::Context ctx;
  net::Destination dest = net::TCPDestination(net::LocalHostIP(), port);
  auto r = co_await DialSystem(ctx, dest, nullptr);
  if (!r.Ok()) co_return nullptr;
  co_return *r;
}

TEST(NoDelay, AcceptedConnectionsSendAtOnce) {
  std::promise<bool> seen;
  auto listener = ListenTCP({}, net::LocalHostIP(), 0, nullptr,
                            [&seen](std::shared_ptr<Connection> conn, asio::any_io_executor) {
                              seen.set_value(noDelay(RawSocketOf(*conn)));
                              conn->Close();
                            });
  ASSERT_TRUE(listener.Ok()) << listener.error().String();
  asio::io_context io;
  tcp::socket client(io);
  client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), (*listener)->Addr().port));
  auto answer = seen.get_future();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(answer.get());
  (void)(*listener)->Close();
}

TEST(NoDelay, DialledConnectionsSendAtOnce) {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto conn = testing::RunCo(io, dialLoopback(acc.local_endpoint().port()));
  ASSERT_TRUE(conn);
  EXPECT_TRUE(noDelay(RawSocketOf(*conn)));
  conn->Close();
}

}  // namespace
}  // namespace tessik::internet
