// The VLESS wire format against hand-written bytes: user ids, the add-ons, the request and
// response headers, and the plain-UDP body framing.
#include "tessik/proxy/vless/encoding.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "tessik/common/buf/buffered_reader.h"
#include "tessik/proxy/mux_marker.h"
#include "../../co_run.h"

namespace tessik::proxy::vless {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Hex(std::string_view text) {
  Bytes out;
  int hi = -1;
  for (char c : text) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

constexpr std::string_view kId = "0b3a4c5d-6e7f-4a1b-8c2d-3e4f5a6b7c8d";
constexpr std::string_view kIdHex = "0b3a4c5d 6e7f 4a1b 8c2d 3e4f5a6b7c8d";
// "zelt-mork-vision" in ASCII.
constexpr std::string_view kFlowHex = "7a656c742d6d6f726b2d766973696f6e";

std::shared_ptr<const protocol::MemoryUser> User(std::string flow) {
  config::User<config::VlessAccount> u;
  u.account.Id = std::string(kId);
  u.account.Flow = std::move(flow);
  u.account.Encryption = "none";
  auto m = NewMemoryUser(u);
  EXPECT_TRUE(m.Ok());
  return *m;
}

TEST(VlessUUID, TextForms) {
  struct Case {
    std::string text;
    std::string want;  // canonical form; empty: refused with "invalid UUID: " + text
  };
  const std::vector<Case> cases = {
      {std::string(kId), std::string(kId)},
      {"0B3A4C5D6E7F4A1B8C2D3E4F5A6B7C8D", std::string(kId)},
      // Characters after the fifth group are ignored.
      {"0b3a4c5d6e7f4a1b8c2d3e4f5a6b7c8dXYZ", std::string(kId)},
      {"0b3a4c5d-6e7f-4a1b-8c2d-3e4f5a6b7c8", ""},   // last group cut short
      {"0b3a4c5d-6e7f-4a1b-8c2d-3e4f5a6b7cxz", ""},  // not hexadecimal
      // 1 to 30 characters: the name-based UUID (SHA-1 of 16 zero bytes and the text).
      {"abc", "b01d8779-68c6-576d-bef4-26488c9c9223"},
      {std::string(31, 'a'), ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto id = ParseUUID(c.text);
    if (c.want.empty()) {
      ASSERT_FALSE(id.Ok());
      EXPECT_EQ(id.error().String(), "invalid UUID: " + c.text);
    } else {
      ASSERT_TRUE(id.Ok()) << id.error().String();
      EXPECT_EQ(UUIDString(*id), c.want);
    }
  }
  config::User<config::VlessAccount> bad;
  bad.account.Id = std::string(31, 'a');
  auto u = NewMemoryUser(bad);
  ASSERT_FALSE(u.Ok());
  EXPECT_EQ(u.error().String(), "failed to parse ID > invalid UUID: " + std::string(31, 'a'));
}

TEST(VlessAddons, ProtobufBytes) {
  Addons a;
  a.Flow = std::string(kVisionFlow);
  EXPECT_EQ(MarshalAddons(a), Hex(std::string("0a10") + std::string(kFlowHex)));
  a.Seed = {1, 2};
  EXPECT_EQ(MarshalAddons(a), Hex(std::string("0a10") + std::string(kFlowHex) + "12020102"));

  // Unknown fields of every wire type are skipped; a cut-short field is refused.
  auto parsed = UnmarshalAddons(Hex("0803 1d01020304 19 0102030405060708 0a0178 2a00"));
  ASSERT_TRUE(parsed.Ok()) << parsed.error().String();
  EXPECT_EQ(parsed->Flow, "x");
  for (std::string_view bad : {"0a05 7878", "08", "0b", "00 00", "0a ffffffffffffffffff01"}) {
    EXPECT_FALSE(UnmarshalAddons(Hex(bad)).Ok()) << bad;
  }
}

TEST(VlessRequestHeader, HandWrittenBytes) {
  struct Case {
    std::string name;
    std::string flow;
    protocol::RequestCommand command;
    net::Address address;
    net::Port port;
    std::string hex;
  };
  const std::string vision = std::string("12 0a10") + std::string(kFlowHex);
  const std::vector<Case> cases = {
      {"vision, TCP to an IPv4 address on 443", "zelt-mork-vision", protocol::RequestCommand::TCP,
       net::ParseAddress("1.2.3.4"), 443, "00" + std::string(kIdHex) + vision + "01 01bb 01 01020304"},
      {"no flow: add-ons length 0 after the id", "", protocol::RequestCommand::TCP, net::ParseAddress("1.2.3.4"), 443,
       "00" + std::string(kIdHex) + "00 01 01bb 01 01020304"},
      // The UDP-443 variant of the flow is not named on the wire; other flows carry no add-ons.
      {"vision-udp443 flow carries no add-ons of its own", "zelt-mork-vision-udp443", protocol::RequestCommand::TCP,
       net::ParseAddress("1.2.3.4"), 443, "00" + std::string(kIdHex) + "00 01 01bb 01 01020304"},
      {"domain", "", protocol::RequestCommand::TCP, net::Address::Domain("example.test"), 80,
       "00" + std::string(kIdHex) + "00 01 0050 02 0c 6578616d706c652e74657374"},
      {"IPv6, UDP", "", protocol::RequestCommand::UDP, net::ParseAddress("::1"), 53,
       "00" + std::string(kIdHex) + "00 02 0035 03 00000000000000000000000000000001"},
      {"multiplexing: no address and port", "zelt-mork-vision", protocol::RequestCommand::Mux,
       net::Address::Domain(kMuxMarkerDomain), kXudpPort, "00" + std::string(kIdHex) + vision + "03"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    protocol::RequestHeader h;
    h.Version = kVersion;
    h.User = User(c.flow);
    h.Command = c.command;
    h.Address = c.address;
    h.Port = c.port;
    Addons a;
    a.Flow = c.flow;
    Bytes out;
    ASSERT_FALSE(EncodeRequestHeaderBytes(out, h, a));
    EXPECT_EQ(out, Hex(c.hex));
  }
}

TEST(VlessResponseHeader, Parse) {
  struct Case {
    std::string hex;
    std::string error;  // empty: accepted
    std::size_t length = 0;
    std::string flow = {};
  };
  const std::vector<Case> cases = {
      {"00 00 ff", "", 2, ""},
      {"00 12 0a10" + std::string(kFlowHex), "", 20, std::string(kVisionFlow)},
      {"01 00", "unexpected response version. Expecting 0 but actually 1"},
      {"", "failed to read response version > unexpected EOF"},
      {"00", "failed to decode response header addons > failed to read addons protobuf length > unexpected EOF"},
      {"00 03 0a05", "failed to decode response header addons > failed to read addons protobuf value > unexpected EOF"},
      {"00 02 0a05",
       "failed to decode response header addons > failed to unmarshal addons protobuf value > invalid protobuf "
       "message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    Bytes in = Hex(c.hex);
    auto r = ParseResponseHeader(in, 0);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.Ok());
      EXPECT_EQ(r.error().String(), c.error);
      continue;
    }
    ASSERT_TRUE(r.Ok()) << r.error().String();
    EXPECT_EQ(r->length, c.length);
    EXPECT_EQ(r->addons.Flow, c.flow);
  }
}

// A reader over fixed bytes that hands them out a few at a time.
class Trickle : public net::ByteReader {
 public:
  explicit Trickle(Bytes b) : b_(std::move(b)) {}
  boost::asio::awaitable<net::IoResult> ReadSome(std::span<std::uint8_t> out) override {
    if (pos_ == b_.size()) co_return net::IoResult{0, Error::Eof()};
    std::size_t n = std::min({out.size(), b_.size() - pos_, std::size_t(3)});
    std::copy_n(b_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
    pos_ += n;
    co_return net::IoResult{n, {}};
  }
  std::size_t pos_ = 0;

 private:
  Bytes b_;
};

// The awaitable runner needs a default-constructible result.
buf::awaitable<std::optional<Result<Addons>>> Decode(net::ByteReader& r) {
  protocol::RequestHeader h;
  co_return co_await DecodeResponseHeader(r, h);
}

TEST(VlessResponseHeader, ReadsExactlyTheHeader) {
  boost::asio::io_context io;
  Trickle r(Hex("00 12 0a10" + std::string(kFlowHex) + "aabb"));
  auto addons = *testing::RunCo(io, Decode(r));
  ASSERT_TRUE(addons.Ok()) << addons.error().String();
  EXPECT_EQ(addons->Flow, kVisionFlow);
  EXPECT_EQ(r.pos_, 20u);  // the body's first bytes stay in the stream

  Trickle wrong(Hex("01 00"));
  auto w = *testing::RunCo(io, Decode(wrong));
  ASSERT_FALSE(w.Ok());
  EXPECT_EQ(w.error().String(), "unexpected response version. Expecting 0 but actually 1");
  Trickle empty(Bytes{});
  auto e = *testing::RunCo(io, Decode(empty));
  ASSERT_FALSE(e.Ok());
  EXPECT_TRUE(e.error().IsEof());
}

// Collects what it is given.
class Sink : public buf::Writer {
 public:
  buf::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    ++writes;
    for (auto& b : mb) bytes.insert(bytes.end(), b.Bytes().begin(), b.Bytes().end());
    co_return Error();
  }
  int writes = 0;
  Bytes bytes;
};

TEST(VlessUdpBody, LengthFramingBothWays) {
  boost::asio::io_context io;
  auto sink = std::make_shared<Sink>();
  MultiLengthPacketWriter w(sink);
  buf::MultiBuffer mb;
  auto datagram = [](std::size_t n, std::uint8_t fill) { return buf::Buffer::FromBytes(Bytes(n, fill)); };
  mb.PushBack(datagram(0, 0));
  mb.PushBack(datagram(3, 0xaa));
  mb.PushBack(datagram(8190, 0xbb));
  // Too long for one framed buffer: dropped.
  buf::Buffer longest = buf::Buffer::New();
  (void)longest.Extend(8191);
  mb.PushBack(std::move(longest));
  ASSERT_FALSE(testing::RunCo(io, w.WriteMultiBuffer(std::move(mb))));
  EXPECT_EQ(sink->writes, 1);
  ASSERT_EQ(sink->bytes.size(), 2 + 3 + 2 + 8190u);
  EXPECT_EQ(Bytes(sink->bytes.begin(), sink->bytes.begin() + 5), Hex("0003 aaaaaa"));
  EXPECT_EQ(Bytes(sink->bytes.begin() + 5, sink->bytes.begin() + 7), Hex("1ffe"));

  // Nothing left after dropping: no write at all.
  buf::MultiBuffer none;
  none.PushBack(datagram(0, 0));
  ASSERT_FALSE(testing::RunCo(io, w.WriteMultiBuffer(std::move(none))));
  EXPECT_EQ(sink->writes, 1);

  // The reader gives one datagram per read: 9000 bytes as two buffers, then an empty one, then
  // the end of the stream.
  Bytes wire = Hex("2328");
  wire.insert(wire.end(), 9000, 0xcc);
  wire.insert(wire.end(), {0x00, 0x00, 0x00});
  LengthPacketReader r(std::make_shared<Trickle>(wire));
  auto first = testing::RunCo(io, r.ReadMultiBuffer());
  ASSERT_FALSE(first.err);
  EXPECT_EQ(first.mb.Size(), 2u);
  EXPECT_EQ(first.mb.Len(), 9000);
  auto second = testing::RunCo(io, r.ReadMultiBuffer());
  ASSERT_FALSE(second.err);
  EXPECT_EQ(second.mb.Len(), 0);
  auto third = testing::RunCo(io, r.ReadMultiBuffer());
  ASSERT_TRUE(third.err);
  EXPECT_EQ(third.err.String(), "failed to read packet length > unexpected EOF");
}

}  // namespace
}  // namespace tessik::proxy::vless
