// Datagram readers and writers over real UDP sockets on loopback, and the endpoint override.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "../../co_run.h"
#include "buf_fakes.h"
#include "tessik/common/buf/endpoint_override.h"
#include "tessik/common/buf/readers.h"
#include "tessik/common/net/udp_conn.h"

namespace tessik::buf {
namespace {

namespace asio = boost::asio;
using tessik::testing::RunCo;
using testing::Text;
using udp = asio::ip::udp;

struct UdpPair {
  std::shared_ptr<net::UdpConn> a, b;
};

UdpPair connectedPair(asio::io_context& io) {
  udp::socket s1(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp::socket s2(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  s1.connect(s2.local_endpoint());
  s2.connect(s1.local_endpoint());
  return {std::make_shared<net::UdpConn>(std::move(s1)), std::make_shared<net::UdpConn>(std::move(s2))};
}

TEST(DatagramTest, EachBufferIsOneDatagramBothWays) {
  asio::io_context io;
  auto [a, b] = connectedPair(io);
  auto writer = NewWriter(a);
  ASSERT_NE(dynamic_cast<SequentialWriter*>(writer.get()), nullptr);
  auto reader = NewReader(b);
  ASSERT_NE(dynamic_cast<PacketReader*>(reader.get()), nullptr);

  MultiBuffer mb;
  for (std::string_view s : {"a", "bb", "ccc"}) mb.Append(Text(s));
  EXPECT_TRUE(RunCo(io, writer->WriteMultiBuffer(std::move(mb))).Ok());
  for (std::string_view want : {"a", "bb", "ccc"}) {
    auto r = RunCo(io, reader->ReadMultiBuffer());
    ASSERT_TRUE(r.err.Ok()) << r.err.String();
    ASSERT_EQ(r.mb.Size(), 1u);
    EXPECT_EQ(r.mb.String(), want);
  }
}

TEST(DatagramTest, EmptyDatagramsAreSkippedUpToALimit) {
  asio::io_context io;
  auto [a, b] = connectedPair(io);
  auto counter = std::make_shared<stats::Counter>();
  PacketReader reader(b, counter);
  auto sendRaw = [&](std::string_view s, int n) {
    for (int i = 0; i < n; ++i) {
      asio::const_buffer piece(s.data(), s.size());
      (void)RunCo(io, a->WriteAll(std::span(&piece, 1)));
    }
  };
  sendRaw("", 3);
  sendRaw("x", 1);
  auto r = RunCo(io, reader.ReadMultiBuffer());
  EXPECT_EQ(r.mb.String(), "x");
  EXPECT_EQ(counter->Value(), 1);

  sendRaw("", 64);
  auto bad = RunCo(io, reader.ReadMultiBuffer());
  EXPECT_TRUE(bad.mb.IsEmpty());
  EXPECT_EQ(bad.err.String(), "Reader returns too many empty payloads.");
}

TEST(DatagramTest, EndpointOverrideRelabelsOnlyTheMatchingPeer) {
  asio::io_context io;
  auto original = net::UDPDestination(net::ParseAddress("1.2.3.4"), 53);
  auto rewritten = net::UDPDestination(net::ParseAddress("dns.test"), 53);
  auto other = net::UDPDestination(net::ParseAddress("5.6.7.8"), 53);

  auto source = std::make_shared<testing::ScriptReader>();
  struct Labelled : Reader {
    std::shared_ptr<Reader> inner;
    std::vector<net::Destination> labels;
    awaitable<ReadResult> ReadMultiBuffer() override {
      ReadResult r = co_await inner->ReadMultiBuffer();
      for (std::size_t i = 0; i < r.mb.Size(); ++i) r.mb[i].UDP = std::make_shared<net::Destination>(labels[i]);
      co_return r;
    }
  };
  source->script = {{std::string(kSize + 1, 'x'), {}}};  // two buffers
  auto labelled = std::make_shared<Labelled>();
  labelled->inner = source;
  labelled->labels = {original, other};
  EndpointOverrideReader reader(labelled, rewritten, original);
  auto r = RunCo(io, reader.ReadMultiBuffer());
  ASSERT_EQ(r.mb.Size(), 2u);
  EXPECT_EQ(*r.mb[0].UDP, rewritten);
  EXPECT_EQ(*r.mb[1].UDP, other);

  struct Capture : Writer {
    std::vector<net::Destination> seen;
    awaitable<Error> WriteMultiBuffer(MultiBuffer mb) override {
      for (auto& b : mb) seen.push_back(b.UDP ? *b.UDP : net::Destination{});
      co_return Error();
    }
  };
  auto capture = std::make_shared<Capture>();
  EndpointOverrideWriter writer(capture, rewritten, original);
  EXPECT_TRUE(RunCo(io, writer.WriteMultiBuffer(std::move(r.mb))).Ok());
  EXPECT_EQ(capture->seen, (std::vector<net::Destination>{original, other}));
}

}  // namespace
}  // namespace tessik::buf
