// The direct and block exits on their own: retries with their pauses, and the block answers.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <chrono>

#include "../../co_run.h"
#include "loopback_dialer.h"
#include "tessik/proxy/blackhole/blackhole.h"
#include "tessik/proxy/blackhole/response.h"
#include "tessik/transport/pipe/pipe.h"

namespace tessik::testing {
namespace {

session::Context WithTarget(net::Destination dest) {
  session::Context ctx;
  auto obs = std::make_shared<std::vector<session::Outbound>>();
  obs->emplace_back();
  obs->back().Target = dest;
  return ctx.WithOutbounds(obs);
}

TEST(Freedom, RefusedDestinationIsTriedFiveTimes) {
  asio::io_context io;
  // A port that was just free: nothing listens there.
  std::uint16_t port;
  {
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = a.local_endpoint().port();
  }
  auto dialer = std::make_shared<LoopbackDialer>();
  proxy::freedom::Handler h(config::FreedomConfig{}, TestPolicy());
  auto up = pipe::New();
  auto down = pipe::New();
  auto ctx = WithTarget(net::TCPDestination(net::LocalHostIP(), port));
  auto start = std::chrono::steady_clock::now();
  Error err = RunCo(io, h.Process(ctx, buf::Link{up.reader, down.writer}, dialer));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_EQ(dialer->dials.load(), 5);
  EXPECT_GE(took, std::chrono::milliseconds(1000));
  EXPECT_TRUE(err.String().starts_with("failed to open connection to tcp:127.0.0.1:" + std::to_string(port)))
      << err.String();
  EXPECT_NE(err.String().find("all retry attempts failed"), std::string::npos) << err.String();
  EXPECT_EQ(ctx.outbounds->back().Name, "freedom");
}

TEST(Freedom, NoTarget) {
  asio::io_context io;
  proxy::freedom::Handler h(config::FreedomConfig{}, TestPolicy());
  auto up = pipe::New();
  auto down = pipe::New();
  Error err = RunCo(
      io, h.Process(WithTarget({}), buf::Link{up.reader, down.writer}, std::make_shared<LoopbackDialer>()));
  EXPECT_EQ(err.String(), "target not specified.");
}

TEST(Blackhole, Answers) {
  struct {
    std::optional<config::BlackholeConfig::Response> response;
    std::string bytes;
    bool waits;
  } cases[] = {
      {std::nullopt, "", false},
      {config::BlackholeConfig::Response::Http, std::string(proxy::blackhole::kHTTPResponse), true},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    config::BlackholeConfig cfg;
    cfg.response = c.response;
    proxy::blackhole::Handler h(cfg);
    auto down = pipe::New();
    auto up = pipe::New();
    auto ctx = WithTarget(net::TCPDestination(net::Address::Domain("blocked.test"), 80));
    // The client side reads while the exit runs, as an inbound does.
    std::string got;
    bool readerDone = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (;;) {
            auto r = co_await down.reader->ReadMultiBuffer();
            got += r.mb.String();
            if (r.err) break;
          }
          readerDone = true;
        },
        asio::detached);
    auto start = std::chrono::steady_clock::now();
    Error err = RunCo(io, h.Process(ctx, buf::Link{up.reader, down.writer}, nullptr));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(err);
    EXPECT_EQ(ctx.outbounds->back().Name, "blackhole");
    EXPECT_EQ(took >= std::chrono::milliseconds(900), c.waits);
    // The link's writer is interrupted: the reader got what was written, then the closed pipe.
    io.restart();
    while (!readerDone && io.run_one() > 0) {
    }
    EXPECT_TRUE(readerDone);
    EXPECT_EQ(got, c.bytes);
  }
}

}  // namespace
}  // namespace tessik::testing
