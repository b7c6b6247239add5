// The async stream on loopback: our client and server over real sockets, and a read of one record
// that leaves the next record on the socket.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

#include "../pki.h"
#include "tls/stream/tls_stream.h"

namespace orvane::tls {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

ByteSpan text(std::string_view s) { return ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

// Our server on the next accepted socket, its handshake done (with the test's EC leaf).
asio::awaitable<std::unique_ptr<TlsStream>> AcceptServer(tcp::acceptor& acceptor) {
  tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
  ServerConfig sc;
  sc.credentials = testing::LoadCredentials("leaf_ec");
  auto stream = std::make_unique<TlsStream>(std::move(s), Connection::Server(std::move(sc)));
  Status h = co_await stream->Handshake();
  EXPECT_TRUE(h) << (h ? "" : h.error().message);
  co_return stream;
}

// Our client connected to "localhost" on the loopback port, trusting the test roots, handshake done.
asio::awaitable<std::unique_ptr<TlsStream>> ConnectClient(asio::io_context& io, std::uint16_t port) {
  tcp::socket s(io);
  co_await s.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
  ClientConfig cc;
  cc.serverName = "localhost";
  cc.trust = testing::TestRoots();
  PlainHelloOptions ho;
  ho.serverName = "localhost";
  auto conn = Connection::Client(std::move(cc), std::move(*BuildPlainClientHello(ho)));
  auto stream = std::make_unique<TlsStream>(std::move(s), std::move(*conn));
  Status h = co_await stream->Handshake();
  EXPECT_TRUE(h) << (h ? "" : h.error().message);
  co_return stream;
}

TEST(TlsStream, LoopbackHandshakeDataAndOneRecordReads) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = acceptor.local_endpoint().port();
  std::string serverGot, clientGot;
  bool clientDone = false, serverDone = false;
  std::size_t leftOnSocket = 0;

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto server = co_await AcceptServer(acceptor);
        TlsStream& stream = *server;
        std::uint8_t buf[64];
        auto n = co_await stream.ReadSome(buf);
        EXPECT_TRUE(n);
        if (n) serverGot.assign(buf, buf + *n);
        // Two records: the client reads only the first.
        Status w1 = co_await stream.Write(text("one"));
        Status w2 = co_await stream.Write(text("two"));
        EXPECT_TRUE(w1 && w2);
        co_await stream.ReadSome(buf);  // waits for the client's close
        co_await stream.Close();
        serverDone = true;
      },
      asio::detached);

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto client = co_await ConnectClient(io, port);
        TlsStream& stream = *client;
        Status w = co_await stream.Write(text("hello"));
        EXPECT_TRUE(w);
        // The handshake may have read ahead; drain whatever that left before counting socket bytes.
        while (stream.connection().readable() == 0) {
          Status r = co_await stream.ReadOneRecord();
          if (!r) break;
        }
        Bytes first = stream.TakeUnreadPlaintext();
        clientGot.assign(first.begin(), first.end());
        EXPECT_TRUE(stream.TakeUndecrypted().empty());
        // Give the second record time to arrive, then see that it is still on the socket.
        asio::steady_timer t(io, std::chrono::milliseconds(100));
        co_await t.async_wait(asio::use_awaitable);
        leftOnSocket = stream.socket().available();
        co_await stream.Close();
        clientDone = true;
      },
      asio::detached);

  io.run_for(std::chrono::seconds(20));
  EXPECT_TRUE(clientDone);
  EXPECT_TRUE(serverDone);
  EXPECT_EQ(serverGot, "hello");
  EXPECT_EQ(clientGot, "one");
  EXPECT_EQ(leftOnSocket, 5u + 3 + 1 + 16);  // the second record, untouched
}

TEST(TlsStream, GatheredWritesAndScatteredReadsCarryABulkStream) {
  // 1 MiB plus an odd tail, written as 8 KiB pieces (the core's buffers) with a key update that
  // asks for the reader's in the middle, read into two 8 KiB buffers per call until close_notify.
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = acceptor.local_endpoint().port();
  Bytes sent((1 << 20) + 1234);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 7 + i / 8192);
  Bytes got;
  std::size_t largestRead = 0;
  std::string echoed;
  bool clientDone = false, serverDone = false;

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto server = co_await AcceptServer(acceptor);
        TlsStream& stream = *server;
        std::size_t at = 0;
        for (int round = 0; at < sent.size(); ++round) {
          std::vector<ByteSpan> pieces;
          for (int i = 0; i < 8 && at < sent.size(); ++i) {
            std::size_t n = std::min<std::size_t>(8192, sent.size() - at);
            pieces.push_back(ByteSpan(sent).subspan(at, n));
            at += n;
          }
          Status w = co_await stream.WriteV(pieces);
          EXPECT_TRUE(w);
          if (round == 4) EXPECT_TRUE(co_await stream.KeyUpdate(true));
        }
        std::uint8_t buf[64];
        auto n = co_await stream.ReadSome(buf);  // the client's answer, under its new key
        if (n) echoed.assign(buf, buf + *n);
        co_await stream.Close();
        serverDone = true;
      },
      asio::detached);

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto client = co_await ConnectClient(io, port);
        TlsStream& stream = *client;
        Bytes a(8192), b(8192);
        std::span<std::uint8_t> outs[] = {a, b};
        while (got.size() < sent.size()) {
          auto n = co_await stream.ReadSomeV(outs);
          EXPECT_TRUE(n) << (n ? "" : n.error().message);
          if (!n || *n == 0) break;
          largestRead = std::max(largestRead, *n);
          got.insert(got.end(), a.begin(), a.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(*n, 8192)));
          if (*n > 8192) got.insert(got.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(*n - 8192));
        }
        const ByteSpan answer[] = {text("after "), text("update")};
        EXPECT_TRUE(co_await stream.WriteV(answer));
        auto end = co_await stream.ReadSomeV(outs);
        EXPECT_TRUE(end && *end == 0);  // close_notify
        co_await stream.Close();
        clientDone = true;
      },
      asio::detached);

  io.run_for(std::chrono::seconds(30));
  EXPECT_TRUE(clientDone);
  EXPECT_TRUE(serverDone);
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
  EXPECT_EQ(largestRead, 16384u);  // a whole record per read
  EXPECT_EQ(echoed, "after update");
}

TEST(TlsStream, AKeyUpdateAnsweredWhileAWriteIsInFlightFollowsIt) {
  // The peer asks for a key update while our write of 8 MiB is still on its way (the peer reads
  // nothing for a while, so the socket fills): the reading side's answer must go after the whole
  // write, not into the middle of it.
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = acceptor.local_endpoint().port();
  Bytes sent(8 << 20);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 13 + i / 4096);
  Bytes got;
  std::string error;
  bool serverDone = false, writerDone = false, readerDone = false;

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto server = co_await AcceptServer(acceptor);
        TlsStream& stream = *server;
        EXPECT_TRUE(co_await stream.KeyUpdate(true));
        asio::steady_timer t(io, std::chrono::milliseconds(300));
        co_await t.async_wait(asio::use_awaitable);
        Bytes buf(65536);
        while (got.size() < sent.size() + 4) {
          auto n = co_await stream.ReadSome(buf);
          if (!n) error = n.error().message;
          if (!n || *n == 0) break;
          got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        co_await stream.Close();
        serverDone = true;
      },
      asio::detached);

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto client = co_await ConnectClient(io, port);
        std::shared_ptr<TlsStream> stream(std::move(client));
        asio::co_spawn(
            io,
            [&, stream]() -> asio::awaitable<void> {
              std::uint8_t buf[64];
              for (;;) {  // handles the key update, then waits for the close
                auto n = co_await stream->ReadSome(buf);
                if (!n || *n == 0) break;
              }
              readerDone = true;
            },
            asio::detached);
        EXPECT_TRUE(co_await stream->Write(sent));
        // Written under the key the answer moved to.
        EXPECT_TRUE(co_await stream->Write(text("tail")));
        writerDone = true;
        asio::steady_timer t(io);
        while (!readerDone) {
          t.expires_after(std::chrono::milliseconds(10));
          co_await t.async_wait(asio::use_awaitable);
        }
        co_await stream->Close();
      },
      asio::detached);

  io.run_for(std::chrono::seconds(30));
  EXPECT_TRUE(serverDone);
  EXPECT_TRUE(writerDone);
  EXPECT_TRUE(readerDone);
  EXPECT_EQ(error, "");
  ASSERT_EQ(got.size(), sent.size() + 4);
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), got.begin()));
  EXPECT_EQ(std::string(got.end() - 4, got.end()), "tail");
}

}  // namespace
}  // namespace orvane::tls
