// A counting connection over plain TCP: the reader and writer chosen for it use the socket
// underneath (scatter reads, gathered writes) and still count every byte into its counters.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "../../co_run.h"
#include "buf_fakes.h"
#include "tessik/common/buf/readers.h"
#include "tessik/common/net/tcp_conn.h"
#include "tessik/transport/internet/connection.h"

namespace tessik::buf {
namespace {

namespace asio = boost::asio;
using tessik::testing::RunCo;

TEST(CountingConnTest, ScatterReadsAndGatheredWritesAreCounted) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  auto serverRead = std::make_shared<stats::Counter>(), serverWrite = std::make_shared<stats::Counter>();
  auto server = std::make_shared<internet::CounterConnection>(std::make_shared<net::TcpConn>(acceptor.accept()),
                                                              serverRead, serverWrite);
  auto clientRead = std::make_shared<stats::Counter>(), clientWrite = std::make_shared<stats::Counter>();
  auto clientConn = std::make_shared<internet::CounterConnection>(std::make_shared<net::TcpConn>(std::move(client)),
                                                                  clientRead, clientWrite);

  auto writer = NewWriter(server);
  EXPECT_NE(dynamic_cast<BufferToBytesWriter*>(writer.get()), nullptr);
  auto reader = NewReader(clientConn);
  auto* scatter = dynamic_cast<ReadVReader*>(reader.get());
  ASSERT_NE(scatter, nullptr);

  const std::int64_t total = 1 << 20;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (std::int64_t sent = 0; sent < total; sent += 4 * kSize) {
      (void)co_await writer->WriteMultiBuffer(testing::Text(std::string(4 * kSize, 'z')));
    }
    server->Close();
  }, asio::detached);
  std::int64_t got = 0;
  int most = 1;
  for (;;) {
    auto r = RunCo(io, reader->ReadMultiBuffer());
    got += r.mb.Len();
    most = std::max(most, scatter->BuffersPerRead());
    if (r.err) break;
  }
  EXPECT_EQ(got, total);
  EXPECT_GT(most, 1);  // the socket underneath was read with several buffers at once
  EXPECT_EQ(serverWrite->Value(), total);
  EXPECT_EQ(clientRead->Value(), total);
  EXPECT_EQ(serverRead->Value(), 0);
  EXPECT_EQ(clientWrite->Value(), 0);
}

}  // namespace
}  // namespace tessik::buf
