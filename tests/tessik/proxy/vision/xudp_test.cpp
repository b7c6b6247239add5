// XUDP frames in bytes, the reader's end conditions and length limits, and the global id.
#include "tessik/common/xudp/xudp.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/io_context.hpp>

#include "../../co_run.h"
#include "crypto/blake3.h"
#include "crypto/encoding.h"

namespace tessik::xudp {
namespace {

using Bytes = std::vector<std::uint8_t>;
using tessik::testing::RunCo;

Bytes hex(std::string_view h) { return *orvane::crypto::HexDecode(h); }

class Collect final : public buf::Writer {
 public:
  std::vector<Bytes> writes;
  buf::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    Bytes all;
    for (const auto& b : mb) all.insert(all.end(), b.Bytes().begin(), b.Bytes().end());
    writes.push_back(all);
    co_return Error();
  }
};

class Memory final : public net::ByteReader {
 public:
  explicit Memory(Bytes d) : data_(std::move(d)) {}
  boost::asio::awaitable<net::IoResult> ReadSome(std::span<std::uint8_t> out) override {
    if (pos_ == data_.size()) co_return net::IoResult{0, Error::Eof()};
    std::size_t n = std::min({out.size(), data_.size() - pos_, std::size_t{3}});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
    pos_ += n;
    co_return net::IoResult{n, {}};
  }

 private:
  Bytes data_;
  std::size_t pos_ = 0;
};

buf::Buffer payload(std::size_t n, std::shared_ptr<const net::Destination> to = nullptr) {
  buf::Buffer b = buf::Buffer::FromBytes(Bytes(n, 0x61));
  b.UDP = std::move(to);
  return b;
}

TEST(XudpWriterTest, FirstAndLaterFramesInBytes) {
  boost::asio::io_context io;
  auto sink = std::make_shared<Collect>();
  PacketWriter w(sink, net::UDPDestination(net::ParseAddress("1.2.3.4"), 53), GlobalID{});
  ASSERT_TRUE(RunCo(io, w.WriteMultiBuffer(buf::MultiBuffer(payload(100)))).Ok());
  ASSERT_TRUE(RunCo(io, w.WriteMultiBuffer(buf::MultiBuffer(payload(3)))).Ok());
  ASSERT_EQ(sink->writes.size(), 2u);
  Bytes first = hex("000c0000010102003501010203040064");
  first.insert(first.end(), 100, 0x61);
  EXPECT_EQ(sink->writes[0], first);
  EXPECT_EQ(sink->writes[1], hex("0004000002010003616161"));
}

TEST(XudpWriterTest, PerPacketDestinationsAndTheGlobalId) {
  boost::asio::io_context io;
  auto sink = std::make_shared<Collect>();
  GlobalID id = {1, 2, 3, 4, 5, 6, 7, 8};
  PacketWriter w(sink, net::UDPDestination(net::ParseAddress("1.2.3.4"), 53), id);
  auto a = std::make_shared<const net::Destination>(net::UDPDestination(net::ParseAddress("127.0.0.1"), 7));
  buf::MultiBuffer mb(payload(1, a));
  mb.PushBack(payload(1, a));
  ASSERT_TRUE(RunCo(io, w.WriteMultiBuffer(std::move(mb))).Ok());
  ASSERT_EQ(sink->writes.size(), 1u) << "all frames of one list leave in one write";
  EXPECT_EQ(sink->writes[0], hex("0014" "0000010102" "003501" "01020304" "0102030405060708" "000161"
                                 "000c" "00000201" "02" "000701" "7f000001" "000161"));
}

TEST(XudpWriterTest, The7526And7527Boundary) {
  boost::asio::io_context io;
  auto sink = std::make_shared<Collect>();
  PacketWriter w(sink, net::UDPDestination(net::ParseAddress("1.2.3.4"), 53), GlobalID{});
  buf::MultiBuffer mb(payload(7527));
  mb.PushBack(payload(0));
  ASSERT_TRUE(RunCo(io, w.WriteMultiBuffer(std::move(mb))).Ok());
  EXPECT_TRUE(sink->writes.empty()) << "too long and empty datagrams are dropped silently";
  ASSERT_TRUE(RunCo(io, w.WriteMultiBuffer(buf::MultiBuffer(payload(7526)))).Ok());
  ASSERT_EQ(sink->writes.size(), 1u);
  EXPECT_EQ(sink->writes[0].size(), 2u + 12 + 2 + 7526);
  EXPECT_EQ(sink->writes[0][4], kStatusNew) << "the dropped one did not use up the status-1 frame";
}

struct ReadOutcome {
  std::vector<std::pair<std::string, std::string>> datagrams;  // payload, source ("" when none)
  Error err;
};

ReadOutcome readAll(const Bytes& stream) {
  boost::asio::io_context io;
  PacketReader r(std::make_shared<Memory>(stream));
  ReadOutcome out;
  for (int i = 0; i < 10; ++i) {
    buf::ReadResult res = RunCo(io, r.ReadMultiBuffer());
    for (const auto& b : res.mb) out.datagrams.emplace_back(b.String(), b.UDP ? b.UDP->String() : "");
    if (res.err) {
      out.err = res.err;
      break;
    }
  }
  return out;
}

TEST(XudpReaderTest, FramesByStatus) {
  // keep with a source; keep-alive with data (skipped); keep without a source; end.
  Bytes s = hex("000c" "00000201" "02" "0035" "01" "01020304" "0002" "6869"
                "0004" "00000401" "0001" "7a"
                "0004" "00000201" "0001" "21"
                "0004" "00000301");
  ReadOutcome o = readAll(s);
  ASSERT_EQ(o.datagrams.size(), 2u);
  EXPECT_EQ(o.datagrams[0], (std::pair<std::string, std::string>{"hi", "udp:1.2.3.4:53"}));
  EXPECT_EQ(o.datagrams[1], (std::pair<std::string, std::string>{"!", ""}));
  EXPECT_TRUE(o.err.IsEof()) << o.err.String();
}

TEST(XudpReaderTest, EndsAndErrors) {
  struct Case {
    const char* name;
    std::string stream;
    std::string err;  // "" for end-of-stream
  };
  std::vector<Case> cases = {
      {"metadata shorter than 4", "0003000002", ""},
      {"status new from the server", "00040000010100016161", ""},
      {"metadata longer than a buffer", "2001", "xudp: metadata length 8193 exceeds 8192"},
      {"largest length field", "ffff", "xudp: metadata length 65535 exceeds 8192"},
      {"data longer than a buffer", "00040000020120010000", "xudp: data length 8193 exceeds 8192"},
      {"cut inside the data", "0004000002010005616161", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    ReadOutcome o = readAll(hex(c.stream));
    EXPECT_TRUE(o.datagrams.empty()) << c.name;
    if (c.err.empty()) {
      EXPECT_TRUE(o.err.IsEof()) << c.name << ": " << o.err.String();
    } else {
      EXPECT_NE(o.err.String().find(c.err), std::string::npos) << c.name << ": " << o.err.String();
      EXPECT_FALSE(o.err.IsEof() && c.err != "unexpected EOF") << c.name;
    }
  }
}

TEST(XudpGlobalIdTest, KeyedHashOfTheSourceForFullConeInbounds) {
  Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  auto expected = orvane::crypto::Blake3Keyed(key, orvane::crypto::Bytes{'u', 'd', 'p', ':', '1', '2', '7', '.', '0', '.', '0',
                                                                          '.', '1', ':', '5', '0', '0', '0'}, 8);
  GlobalID id = GlobalIDFor(key, "udp:127.0.0.1:5000");
  EXPECT_TRUE(std::equal(id.begin(), id.end(), expected->begin()));

  session::Context ctx;
  EXPECT_EQ(GetGlobalID(ctx, true), GlobalID{}) << "no inbound";
  ctx.inbound = std::make_shared<session::Inbound>();
  ctx.inbound->Name = "socks";
  ctx.inbound->Source = net::UDPDestination(net::ParseAddress("127.0.0.1"), 5000);
  GlobalID on = GetGlobalID(ctx, true);
  EXPECT_NE(on, GlobalID{});
  EXPECT_EQ(on, GlobalIDFor(BaseKey(), "udp:127.0.0.1:5000"));
  EXPECT_EQ(GetGlobalID(ctx, false), GlobalID{}) << "cone off";
  ctx.inbound->Name = "http";
  EXPECT_EQ(GetGlobalID(ctx, true), GlobalID{}) << "not a full-cone inbound";
  ctx.inbound->Name = "socks";
  ctx.inbound->Source = net::TCPDestination(net::ParseAddress("127.0.0.1"), 5000);
  EXPECT_EQ(GetGlobalID(ctx, true), GlobalID{}) << "TCP source";
}

TEST(XudpGlobalIdTest, BaseKeyTextIsCheckedAndNeverEchoed) {
  Key k{};
  k[0] = 0xfb;
  std::string text = orvane::crypto::Base64UrlEncode(k);
  auto ok = ParseBaseKey(text);
  ASSERT_TRUE(ok.Ok());
  EXPECT_EQ(*ok, k);
  for (std::string bad : {std::string("c2VjcmV0LXNob3J0"), text + "=", std::string("not base64!"), text.substr(1)}) {
    auto r = ParseBaseKey(bad);
    ASSERT_FALSE(r.Ok()) << bad;
    EXPECT_EQ(r.error().String().find(bad), std::string::npos) << "the value is a secret: " << r.error().String();
    EXPECT_NE(r.error().String().find("BaseKey must be 32 bytes"), std::string::npos);
  }
  EXPECT_NE(ParseBaseKey("c2VjcmV0LXNob3J0").error().String().find("len 12"), std::string::npos);
}

}  // namespace
}  // namespace tessik::xudp
