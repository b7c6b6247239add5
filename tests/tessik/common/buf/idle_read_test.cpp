// Reads waiting on idle TCP connections hold no buffers: the buffers are taken once data is there,
// and the data then arrives whole, in order, on every connection.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <vector>

#include "tessik/common/buf/pool.h"
#include "tessik/common/buf/readers.h"
#include "tessik/common/net/tcp_conn.h"

namespace tessik::buf {
namespace {

namespace asio = boost::asio;

TEST(IdleReadTest, WaitingReadsHoldNoBuffersAndGetTheirData) {
  constexpr int kConns = 100;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::vector<asio::ip::tcp::socket> peers;
  std::vector<std::shared_ptr<Reader>> readers;
  for (int i = 0; i < kConns; ++i) {
    asio::ip::tcp::socket s(io);
    s.connect(acceptor.local_endpoint());
    peers.push_back(acceptor.accept());
    readers.push_back(NewReader(std::make_shared<net::TcpConn>(std::move(s))));
  }
  std::vector<std::string> got(kConns);
  std::vector<Error> errs(kConns);
  int done = 0;
  const std::uint64_t before = pool::FreshAllocations();
  for (int i = 0; i < kConns; ++i) {
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      ReadResult r = co_await readers[i]->ReadMultiBuffer();
      got[i] = r.mb.String();
      errs[i] = r.err;
      ++done;
    }, asio::detached);
  }
  io.poll();
  ASSERT_EQ(done, 0);
  // Every read is parked; had each kept its buffer, there would be one fresh array per connection.
  EXPECT_LE(pool::FreshAllocations() - before, 2u);

  for (int i = 0; i < kConns; ++i) asio::write(peers[i], asio::buffer("message " + std::to_string(i)));
  while (done < kConns && io.run_one() > 0) {
  }
  for (int i = 0; i < kConns; ++i) {
    EXPECT_EQ(got[i], "message " + std::to_string(i));
    EXPECT_FALSE(errs[i]) << errs[i].Message();
  }

  // The end of the stream and a reset still come through a parked read.
  int ended = 0;
  Error endErr, resetErr;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    endErr = (co_await readers[0]->ReadMultiBuffer()).err;
    ++ended;
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    resetErr = (co_await readers[1]->ReadMultiBuffer()).err;
    ++ended;
  }, asio::detached);
  io.restart();
  io.poll();
  ASSERT_EQ(ended, 0);
  peers[0].shutdown(asio::ip::tcp::socket::shutdown_send);
  peers[1].set_option(asio::socket_base::linger(true, 0));
  peers[1].close();
  while (ended < 2 && io.run_one() > 0) {
  }
  EXPECT_TRUE(endErr.IsEof());
  EXPECT_TRUE(resetErr);
  EXPECT_FALSE(resetErr.IsEof());
}

}  // namespace
}  // namespace tessik::buf
