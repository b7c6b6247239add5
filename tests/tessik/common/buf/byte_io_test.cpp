// Buffers over byte streams, the container, and the async lock behind the buffered writer.
#include "tessik/common/buf/byte_io.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "../../co_run.h"
#include "buf_fakes.h"
#include "tessik/common/buf/container.h"
#include "tessik/common/net/tcp_conn.h"
#include "tessik/common/signal/async_mutex.h"
#include "tessik/transport/pipe/pipe.h"

namespace tessik::buf {
namespace {

namespace asio = boost::asio;
using tessik::testing::RunCo;
using testing::Text;

struct TcpPair {
  std::shared_ptr<net::TcpConn> client, server;
};

TcpPair connectedPair(asio::io_context& io) {
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  auto server = std::make_shared<net::TcpConn>(acceptor.accept());
  return {std::make_shared<net::TcpConn>(std::move(client)), server};
}

TEST(ByteIoTest, ReadFromTakesTheWholeStreamAndEndOfStreamIsSuccess) {
  asio::io_context io;
  auto [client, server] = connectedPair(io);
  std::string payload(20000, 'q');
  payload[8191] = 'A';
  payload[19999] = 'Z';
  auto w = RunCo(io, net::WriteAllBytes(*server, {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}));
  ASSERT_TRUE(w.err.Ok());
  server->Close();
  auto [all, err] = RunCo(io, ReadAllToBytes(*client));
  EXPECT_TRUE(err.Ok()) << err.String();
  EXPECT_EQ(all, payload);
}

TEST(ByteIoTest, ReadFullFromChecksTheRoomFirst) {
  asio::io_context io;
  auto [client, server] = connectedPair(io);
  Buffer b = Buffer::New();
  (void)b.Extend(8000);
  EXPECT_EQ(RunCo(io, ReadFullFrom(b, *client, 193)).String(), "out of bound: 8193");
  EXPECT_EQ(b.Len(), 8000);

  Buffer h = Buffer::New();
  (void)RunCo(io, net::WriteAllBytes(*server, {reinterpret_cast<const std::uint8_t*>("abc"), 3}));
  server->Close();
  EXPECT_TRUE(RunCo(io, ReadFullFrom(h, *client, 2)).Ok());
  EXPECT_EQ(h.String(), "ab");
  EXPECT_EQ(RunCo(io, ReadFullFrom(h, *client, 4)).code(), errors::Code::kUnexpectedEof);
  EXPECT_EQ(h.String(), "abc");  // what did arrive is kept
}

TEST(ByteIoTest, WriteMultiBufferToStopsAtTheFirstFailureAndReturnsTheRest) {
  asio::io_context io;
  testing::RecordWriter ok;
  MultiBuffer mb;
  for (std::string_view s : {"a", "b", "c"}) mb.Append(Text(s));
  auto [rest, err] = RunCo(io, WriteMultiBufferTo(ok, std::move(mb)));
  EXPECT_TRUE(err.Ok());
  EXPECT_EQ(ok.byteWrites, (std::vector<std::string>{"a", "b", "c"}));

  testing::RecordWriter broken;
  broken.failWith = Error::New("broken pipe");
  MultiBuffer mb2;
  for (std::string_view s : {"a", "b", "c"}) mb2.Append(Text(s));
  auto [rest2, err2] = RunCo(io, WriteMultiBufferTo(broken, std::move(mb2)));
  EXPECT_EQ(err2.String(), "broken pipe");
  EXPECT_EQ(rest2.String(), "bc");
}

TEST(ContainerTest, BytesInBytesOutAcrossBuffers) {
  MultiBufferContainer c;
  std::string data(10000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i);
  EXPECT_EQ(c.Write({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}), 10000);
  EXPECT_EQ(c.Len(), 10000);
  std::string out;
  std::array<std::uint8_t, 3000> chunk{};
  for (;;) {
    auto r = c.Read(chunk);
    if (!r) {
      EXPECT_EQ(r.error().code(), errors::Code::kEof);
      break;
    }
    out.append(reinterpret_cast<const char*>(chunk.data()), *r);
  }
  EXPECT_EQ(out, data);
  c.WriteMultiBuffer(Text("list"));
  EXPECT_EQ(c.ReadMultiBuffer().String(), "list");
  EXPECT_EQ(c.Len(), 0);
}

TEST(AsyncMutexTest, HolderKeepsTheLockAcrossSuspension) {
  asio::io_context io;
  signal::AsyncMutex mu;
  auto p = pipe::New();
  std::vector<std::string> order;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    signal::AsyncLockGuard g(mu);
    (void)co_await g.Lock();
    order.push_back("a locked");
    (void)co_await p.reader->ReadMultiBuffer();  // suspends while holding the lock
    order.push_back("a done");
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    signal::AsyncLockGuard g(mu);
    (void)co_await g.Lock();
    order.push_back("b locked");
  }, asio::detached);
  io.poll();
  EXPECT_EQ(order, std::vector<std::string>{"a locked"});
  (void)RunCo(io, p.writer->WriteMultiBuffer(Text("go")));
  io.restart();
  io.poll();
  EXPECT_EQ(order, (std::vector<std::string>{"a locked", "a done", "b locked"}));
}

}  // namespace
}  // namespace tessik::buf
