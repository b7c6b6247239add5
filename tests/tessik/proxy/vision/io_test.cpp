// The Vision flow on loopback sockets: the raw copy by splice and by plain copy, the writer's
// switch to the raw socket after command 2 (nothing more on the TLS layer), and the reader's
// switch, which delivers what the TLS layer still held before anything read from the socket.
#include "tessik/proxy/vision/io.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "../../co_run.h"
#include "tessik/common/buf/readers.h"
#include "tessik/common/net/tcp_conn.h"

namespace tessik::proxy::vision {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using tessik::testing::RunCo;
using Bytes = std::vector<std::uint8_t>;

const Uuid kUuid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

std::pair<tcp::socket, tcp::socket> socketPair(asio::io_context& io) {
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  return {std::move(client), acceptor.accept()};
}

std::string readAll(tcp::socket& s) {
  std::string out;
  char b[65536];
  boost::system::error_code ec;
  for (;;) {
    std::size_t n = s.read_some(asio::buffer(b), ec);
    out.append(b, n);
    if (ec) return out;
  }
}

class Collect final : public buf::Writer {
 public:
  std::string data;
  buf::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    data += mb.String();
    co_return Error();
  }
};

// A stand-in for the tunnel's TLS layer: bytes pass unchanged over the socket, and the test
// decides what the layer holds unread. It counts the writes it is asked for.
class FakeTls final : public internet::Connection, public internet::TlsLayered {
 public:
  explicit FakeTls(tcp::socket s) : tcp_(std::move(s)) {}
  asio::awaitable<net::IoResult> ReadSome(std::span<std::uint8_t> out) override { return tcp_.ReadSome(out); }
  asio::awaitable<net::IoResult> WriteAll(std::span<const asio::const_buffer> pieces) override {
    if (writesDetached) {
      ++writesAfterDetach;
      std::size_t n = 0;
      for (auto& p : pieces) n += p.size();
      co_return net::IoResult{n, Error()};
    }
    ++layerWrites;
    co_return co_await tcp_.WriteAll(pieces);
  }
  void Close() override { tcp_.Close(); }
  net::Destination LocalAddr() const override { return tcp_.LocalAddr(); }
  net::Destination RemoteAddr() const override { return tcp_.RemoteAddr(); }
  tcp::socket* UnderlyingSocket() override { return tcp_.RawSocket(); }
  std::vector<std::uint8_t> TakeUnreadPlaintext() override { return std::exchange(unread, {}); }
  std::vector<std::uint8_t> TakeUndecrypted() override { return std::exchange(undecrypted, {}); }
  void DetachWrites() override { writesDetached = true; }
  void AllowReadAhead() override { readAhead = true; }

  Bytes unread, undecrypted;
  bool writesDetached = false, readAhead = false;
  int layerWrites = 0, writesAfterDetach = 0;

 private:
  net::TcpConn tcp_;
};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes appData(std::size_t n) {
  Bytes r = {0x17, 0x03, 0x03, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  r.insert(r.end(), n, 0xee);
  return r;
}

Bytes tls13ServerHello() {
  Bytes body = {0x02, 0, 0, 0x50, 0x03, 0x03};
  body.insert(body.end(), 32, 0x11);
  body.push_back(32);
  body.insert(body.end(), 32, 0x22);
  body.insert(body.end(), {0x13, 0x01, 0x00, 0x00, 0x06, 0x00, 0x2b, 0x00, 0x02, 0x03, 0x04});
  return cat({{0x16, 0x03, 0x03, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())}, body});
}

buf::MultiBuffer mbOf(const Bytes& b) { return buf::MultiBuffer(buf::Buffer::FromBytes(b)); }

TEST(VisionRawCopyTest, SpliceBetweenSocketsAndPlainCopyIntoAWriter) {
  asio::io_context io;
  std::string payload(300000, 'x');
  for (std::size_t i = 0; i < payload.size(); i += 997) payload[i] = static_cast<char>('a' + i % 26);
  for (bool toSocket : {true, false}) {
    SCOPED_TRACE(toSocket ? "splice" : "plain copy");
    auto [src, readSide] = socketPair(io);
    auto [writeSide, sink] = socketPair(io);
    auto counter = std::make_shared<stats::Counter>();
    auto reader = std::make_shared<internet::CounterConnection>(std::make_shared<net::TcpConn>(std::move(readSide)),
                                                                counter, nullptr);
    auto writerConn = std::make_shared<net::TcpConn>(std::move(writeSide));
    std::thread feed([&, s = std::move(src)]() mutable {
      asio::write(s, asio::buffer(payload));
      s.shutdown(tcp::socket::shutdown_send);
    });
    std::string got;
    std::thread drain;
    if (toSocket) drain = std::thread([&, s = &sink] { got = readAll(*s); });
    Collect collect;
    Error err = RunCo(io, CopyRawConnIfExist({}, reader.get(), toSocket ? writerConn.get() : nullptr, collect, nullptr));
    EXPECT_TRUE(err.Ok()) << err.String();
    feed.join();
    if (toSocket) {
      writerConn->RawSocket()->shutdown(tcp::socket::shutdown_send);
      drain.join();
      if (SpliceEnabled()) {
        EXPECT_TRUE(collect.data.empty()) << "the spliced bytes bypass the writer";
      } else {
        // Without splice(2) (Windows) the bytes are copied through the writer instead.
        EXPECT_TRUE(got.empty());
        got = collect.data;
      }
    } else {
      got = collect.data;
    }
    EXPECT_EQ(got, payload);
    EXPECT_EQ(counter->Value(), static_cast<std::int64_t>(payload.size())) << "raw reads keep counting";
  }
}

TEST(VisionRawCopyTest, NoRawSocketIsAnError) {
  asio::io_context io;
  Collect collect;
  Error err = RunCo(io, CopyRawConnIfExist({}, nullptr, nullptr, collect, nullptr));
  EXPECT_NE(err.String().find("failed to process response"), std::string::npos) << err.String();
}

TEST(VisionFlowTest, Tls13UplinkSwitchesToTheRawSocketAfterCommand2) {
  // The first write of whole application-data records ends padding. When it is longer than one
  // frame it is cut (at a record start) and every piece is framed, the last one with command 2.
  struct Case {
    std::string name;
    Bytes records;
  };
  const std::vector<Case> cases = {
      {"one short record", appData(40)},
      {"two records over two buffers", cat({appData(6000), appData(6000)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [clientSock, serverSock] = socketPair(io);
    auto tls = std::make_shared<FakeTls>(std::move(clientSock));
    auto writeCounter = std::make_shared<stats::Counter>();
    auto conn = std::make_shared<internet::CounterConnection>(tls, nullptr, writeCounter);
    auto state = std::make_shared<TrafficState>(kUuid);
    VisionWriter w(buf::NewWriter(conn), state, true, conn, Testseed{}, {});

    // The inner ClientHello, then the server's TLS 1.3 hello seen by the downlink's filter.
    Bytes clientHello = cat({{0x16, 0x03, 0x01, 0x00, 0x05, 0x01}, Bytes(4, 0)});
    ASSERT_TRUE(RunCo(io, w.WriteMultiBuffer(mbOf(clientHello))).Ok());
    ZeltFilterTls(mbOf(tls13ServerHello()), *state);
    ASSERT_TRUE(state->EnableZelt.load());
    // The client's Finished and first data: whole application-data records, so the last frame.
    ASSERT_TRUE(RunCo(io, w.WriteMultiBuffer(buf::MergeBytes(buf::MultiBuffer(), c.records))).Ok());
    const int framedWrites = tls->layerWrites;
    // From now on raw: unframed, on the socket, counted.
    Bytes raw = appData(100);
    const std::int64_t before = writeCounter->Value();
    ASSERT_TRUE(RunCo(io, w.WriteMultiBuffer(mbOf(raw))).Ok());
    EXPECT_TRUE(tls->writesDetached);
    EXPECT_EQ(tls->layerWrites, framedWrites);
    EXPECT_EQ(tls->writesAfterDetach, 0);
    EXPECT_EQ(writeCounter->Value() - before, static_cast<std::int64_t>(raw.size())) << "raw writes keep counting";
    tls->UnderlyingSocket()->shutdown(tcp::socket::shutdown_send);

    // The server's view: two framed writes, then the raw record.
    std::string wire = readAll(serverSock);
    TrafficState server(kUuid);
    std::string content;
    std::size_t at = 0;
    // Until the command-2 frame is complete (its padding included).
    while (at < wire.size() &&
           !(server.Inbound.CurrentCommand == kCommandDirect && server.Inbound.RemainingCommand == -1)) {
      std::size_t n = std::min<std::size_t>(wire.size() - at, 1000);
      content += ZeltUnpadding(buf::Buffer::FromBytes({reinterpret_cast<const std::uint8_t*>(wire.data() + at), n}),
                               server, true)
                     .String();
      at += n;
    }
    EXPECT_EQ(server.Inbound.CurrentCommand, kCommandDirect);
    content += wire.substr(at);
    Bytes want = cat({clientHello, c.records, raw});
    EXPECT_TRUE(content == std::string(want.begin(), want.end())) << content.size() << " vs " << want.size();
  }
}

TEST(VisionFlowTest, ReaderDeliversTheTlsLayersLeftoversBeforeRawBytes) {
  asio::io_context io;
  auto [clientSock, serverSock] = socketPair(io);
  auto tls = std::make_shared<FakeTls>(std::move(clientSock));
  auto readCounter = std::make_shared<stats::Counter>();
  auto conn = std::make_shared<internet::CounterConnection>(tls, readCounter, nullptr);
  auto state = std::make_shared<TrafficState>(kUuid);
  auto reader = std::make_shared<VisionReader>(buf::NewReader(conn), state, false, conn, session::Context{});

  // The server: its hello framed (command 0), its first records framed with command 2.
  std::optional<Uuid> once = kUuid;
  Testseed seed;
  Bytes hello = tls13ServerHello();
  Bytes first = appData(30);
  buf::Buffer f1 = ZeltPadding(buf::Buffer::FromBytes(hello), kCommandContinue, once, true, seed);
  buf::Buffer f2 = ZeltPadding(buf::Buffer::FromBytes(first), kCommandDirect, once, false, seed);
  asio::write(serverSock, asio::buffer(f1.Bytes().data(), f1.Bytes().size()));
  asio::write(serverSock, asio::buffer(f2.Bytes().data(), f2.Bytes().size()));
  // What the TLS layer had taken in already, and what then comes raw on the socket.
  tls->unread = {'E', 'A'};
  tls->undecrypted = {'R', 'L', 'Y'};
  Collect out;
  // The stand-in layer passes the socket's bytes through, so the raw ones are sent only once the
  // reader has parsed command 2 (a real layer would hold them undecrypted).
  while (!state->Outbound.ReaderDirectCopy) {
    buf::ReadResult r = RunCo(io, reader->ReadMultiBuffer());
    out.data += r.mb.String();
    ASSERT_FALSE(r.err) << r.err.String();
  }
  std::string late = "raw bytes from the socket";
  asio::write(serverSock, asio::buffer(late));
  serverSock.shutdown(tcp::socket::shutdown_send);
  Error err = RunCo(io, ZeltRead(*reader, out, nullptr, conn, *state, false, {}));
  EXPECT_TRUE(err.Ok()) << err.String();
  EXPECT_TRUE(state->Outbound.ReaderDirectCopy);
  EXPECT_TRUE(state->EnableZelt.load());
  Bytes want = cat({hello, first, {'E', 'A', 'R', 'L', 'Y'}});
  EXPECT_EQ(out.data, std::string(want.begin(), want.end()) + late);
  // Nothing may be decrypted past the switch: the layer never read ahead.
  EXPECT_FALSE(tls->readAhead);
  EXPECT_GE(readCounter->Value(), static_cast<std::int64_t>(late.size())) << "raw reads count into the outbound";
}

TEST(VisionFlowTest, PaddingThatEndsWithCommand1LetsTheLayerReadAhead) {
  asio::io_context io;
  auto [clientSock, serverSock] = socketPair(io);
  auto tls = std::make_shared<FakeTls>(std::move(clientSock));
  auto state = std::make_shared<TrafficState>(kUuid);
  auto reader = std::make_shared<VisionReader>(buf::NewReader(tls), state, false, tls, session::Context{});
  std::optional<Uuid> once = kUuid;
  Testseed seed;
  const std::string line = "HTTP/1.1 200 OK\r\n";
  buf::Buffer f1 = ZeltPadding(buf::Buffer::FromBytes({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()}),
                               kCommandContinue, once, false, seed);
  asio::write(serverSock, asio::buffer(f1.Bytes().data(), f1.Bytes().size()));
  std::string got = RunCo(io, reader->ReadMultiBuffer()).mb.String();
  EXPECT_FALSE(tls->readAhead);  // still padding: a command 2 may yet come
  buf::Buffer f2 = ZeltPadding(buf::Buffer::FromBytes({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()}),
                               kCommandEnd, once, false, seed);
  asio::write(serverSock, asio::buffer(f2.Bytes().data(), f2.Bytes().size()));
  while (got.size() < 2 * line.size()) {
    buf::ReadResult r = RunCo(io, reader->ReadMultiBuffer());
    ASSERT_FALSE(r.err) << r.err.String();
    got += r.mb.String();
  }
  EXPECT_EQ(got, line + line);
  EXPECT_EQ(state->Outbound.CurrentCommand, kCommandEnd);
  EXPECT_FALSE(state->Outbound.ReaderDirectCopy);
  EXPECT_TRUE(tls->readAhead);
}

TEST(VisionFlowTest, NonTlsTrafficEndsPaddingWithCommand1AndStaysOnTheLayer) {
  asio::io_context io;
  auto [clientSock, serverSock] = socketPair(io);
  auto tls = std::make_shared<FakeTls>(std::move(clientSock));
  auto state = std::make_shared<TrafficState>(kUuid);
  VisionWriter w(buf::NewWriter(tls), state, true, tls, Testseed{}, {});
  std::string sent;
  for (int i = 0; i < 10; ++i) {
    std::string line = "plain line " + std::to_string(i) + "\n";
    sent += line;
    ASSERT_TRUE(RunCo(io, w.WriteMultiBuffer(mbOf(Bytes(line.begin(), line.end())))).Ok());
  }
  EXPECT_FALSE(tls->writesDetached);
  EXPECT_EQ(tls->layerWrites, 10);
  tls->UnderlyingSocket()->shutdown(tcp::socket::shutdown_send);
  std::string wire = readAll(serverSock);
  TrafficState server(kUuid);
  std::string content =
      ZeltUnpadding(buf::Buffer::FromBytes({reinterpret_cast<const std::uint8_t*>(wire.data()), std::min<std::size_t>(wire.size(), 8192)}),
                    server, true)
          .String();
  EXPECT_EQ(server.Inbound.CurrentCommand, kCommandEnd);
  EXPECT_EQ(content, sent);
}

}  // namespace
}  // namespace tessik::proxy::vision

namespace tessik::proxy::vision {
namespace {

buf::MultiBuffer bytesIn(const Bytes& b, std::size_t cut = 0) {
  buf::MultiBuffer mb;
  if (cut == 0 || cut >= b.size()) return buf::MergeBytes(std::move(mb), b);
  mb.PushBack(buf::Buffer::FromBytes(std::span(b).first(cut)));
  mb.PushBack(buf::Buffer::FromBytes(std::span(b).subspan(cut)));
  return mb;
}

TEST(VisionRecordTrackerTest, WholeRecordsFollowTheStreamFromItsFirstByte) {
  const Bytes hello = {0x16, 0x03, 0x01, 0x00, 0x02, 0xaa, 0xbb};
  const Bytes ccs = {0x14, 0x03, 0x03, 0x00, 0x01, 0x01};
  const Bytes data = {0x17, 0x03, 0x03, 0x00, 0x03, 1, 2, 3};
  struct Case {
    const char* name;
    Bytes seen, next;
    std::optional<std::size_t> whole;
  };
  const std::vector<Case> cases = {
      {"one whole record", {}, data, 8},
      {"a record and the start of the next header", {}, cat({data, {0x17, 0x03, 0x03}}), 8},
      {"a record and part of the next body", {}, cat({data, {0x17, 0x03, 0x03, 0x00, 0x09, 7}}), 8},
      {"within one record only", {}, {0x17, 0x03, 0x03, 0x00, 0x09, 7, 7}, 0},
      {"the hello's rest, then two records", {0x16, 0x03, 0x01, 0x00, 0x02, 0xaa}, cat({{0xbb}, ccs, data}), 1 + 6 + 8},
      {"handshake then records", hello, cat({ccs, data, {0x17}}), 14},
      {"a stream that is not records", {}, {'G', 'E', 'T', ' ', '/'}, std::nullopt},
      {"a length no record has", {}, {0x17, 0x03, 0x03, 0xff, 0xff, 0}, std::nullopt},
      {"records after bytes that were not", {'G', 'E', 'T'}, data, std::nullopt},
  };
  for (const auto& c : cases) {
    for (std::size_t cut : {std::size_t{0}, std::size_t{2}, std::size_t{4}}) {
      SCOPED_TRACE(std::string(c.name) + ", cut at " + std::to_string(cut));
      RecordTracker t;
      if (!c.seen.empty()) t.See(bytesIn(c.seen, cut));
      EXPECT_EQ(t.WholeRecords(bytesIn(c.next, cut)), c.whole);
    }
  }
}

}  // namespace
}  // namespace tessik::proxy::vision
