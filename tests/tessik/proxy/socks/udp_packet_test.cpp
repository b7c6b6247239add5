// SOCKS5 UDP datagram header: in-place decoding, refusals, and encoding limits.
#include "tessik/proxy/socks/udp_packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessik::proxy::socks {
namespace {

using Bytes = std::vector<std::uint8_t>;

buf::Buffer Make(std::initializer_list<int> head, std::string_view payload) {
  Bytes b;
  for (int x : head) b.push_back(static_cast<std::uint8_t>(x));
  b.insert(b.end(), payload.begin(), payload.end());
  return buf::Buffer::FromBytes(b);
}

TEST(SocksUdpPacket, DecodesInPlace) {
  struct {
    const char* name;
    std::initializer_list<int> head;
    std::string destination;
  } cases[] = {
      {"ipv4", {0, 0, 0, 1, 127, 0, 0, 1, 0x1F, 0x90}, "udp:127.0.0.1:8080"},
      {"domain", {0, 0, 0, 3, 4, 'e', 'c', 'h', 'o', 0, 7}, "udp:echo:7"},
      {"ipv6", {0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53}, "udp:[::1]:53"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = Make(c.head, "ping");
    auto h = DecodeUDPPacket(b);
    ASSERT_TRUE(h) << h.error().String();
    EXPECT_EQ(h->Destination().String(), c.destination);
    EXPECT_EQ(h->Version, 5);
    EXPECT_EQ(b.String(), "ping");
  }
}

TEST(SocksUdpPacket, RefusesWithoutTouchingTheBuffer) {
  struct {
    const char* name;
    std::initializer_list<int> head;
    std::string error;
  } cases[] = {
      {"short", {0, 0, 0, 1}, "insufficient length of packet."},
      {"fragment", {0, 0, 1, 1, 127, 0, 0, 1, 0, 7}, "discarding fragmented payload."},
      {"truncated address", {0, 0, 0, 1, 127, 0}, "failed to read UDP header > unexpected EOF"},
      {"bad type", {0, 0, 0, 7, 127, 0, 0, 1, 0, 7}, "failed to read UDP header > unknown address type: 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = Make(c.head, "");
    auto before = b.Len();
    auto h = DecodeUDPPacket(b);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().String(), c.error);
    EXPECT_EQ(b.Len(), before);
  }
}

TEST(SocksUdpPacket, EncodeRoundTripsAndRefusesOversize) {
  protocol::RequestHeader src;
  src.Address = net::Address::Domain("example.com");
  src.Port = 5353;
  std::string payload = "pong";
  auto out = EncodeUDPPacket(src, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Bytes()[0], 0);
  EXPECT_EQ(out->Bytes()[2], 0);
  auto back = DecodeUDPPacket(*out);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Destination().String(), "udp:example.com:5353");
  EXPECT_EQ(out->String(), "pong");

  // 3 + 1 + 1 + 11 + 2 = 18 header bytes: 8174 payload bytes fit, 8175 do not.
  std::vector<std::uint8_t> big(8174, 'x');
  auto fits = EncodeUDPPacket(src, big);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->Len(), buf::kSize);
  big.push_back('x');
  EXPECT_FALSE(EncodeUDPPacket(src, big));
}

}  // namespace
}  // namespace tessik::proxy::socks
