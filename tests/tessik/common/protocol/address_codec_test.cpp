#include "tessik/common/protocol/address_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessik::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::initializer_list<int> head, std::string_view text = {}, std::initializer_list<int> tail = {}) {
  Bytes b;
  for (int v : head) b.push_back(static_cast<std::uint8_t>(v));
  b.insert(b.end(), text.begin(), text.end());
  for (int v : tail) b.push_back(static_cast<std::uint8_t>(v));
  return b;
}

TEST(AddressCodecTest, SocksAndVlessReadTheSameDestination) {
  Bytes socks = bytes({0x03, 0x06}, "a.test", {0x01, 0xBB});
  Bytes vless = bytes({0x01, 0xBB, 0x02, 0x06}, "a.test");
  for (auto [codec, in] : {std::pair{&SocksAddressCodec(), socks}, std::pair{&VlessAddressCodec(), vless}}) {
    auto d = codec->ReadAddressPort(in);
    ASSERT_TRUE(d) << d.error().String();
    EXPECT_EQ(d->address, net::Address::Domain("a.test"));
    EXPECT_EQ(d->port, 443);
    EXPECT_EQ(d->consumed, in.size());
  }
}

TEST(AddressCodecTest, ReadCases) {
  struct Case {
    const char* name;
    Bytes in;
    const char* address;  // expected String(), or null on error
    const char* error;
  };
  const Case cases[] = {
      {"ipv4", bytes({0x01, 1, 2, 3, 4, 0, 80}), "1.2.3.4", nullptr},
      {"ipv6", bytes({0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53}), "[::1]", nullptr},
      {"mapped ipv6 is ipv4", bytes({0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 9, 9, 9, 9, 0, 53}), "9.9.9.9",
       nullptr},
      {"ip text as domain", bytes({0x03, 7}, "1.2.3.4", {0, 80}), "1.2.3.4", nullptr},
      {"bracketed v6 text as domain", bytes({0x03, 5}, "[::1]", {0, 80}), "[::1]", nullptr},
      {"digit-led name", bytes({0x03, 5}, "1.com", {0, 80}), "1.com", nullptr},
      {"underscore", bytes({0x03, 6}, "_a-b.c", {0, 80}), "_a-b.c", nullptr},
      {"blank in name", bytes({0x03, 3}, "a b", {0, 80}), nullptr, "invalid domain name: a b"},
      {"non-ascii", bytes({0x03, 2}, "\xc3\xa9", {0, 80}), nullptr, "invalid domain name: \xc3\xa9"},
      {"empty name", bytes({0x03, 0, 0, 80}), nullptr, "invalid domain name: "},
      {"unknown type", bytes({0x05, 1, 2, 3, 4, 0, 80}), nullptr, "unknown address type: 5"},
      {"type beyond table", bytes({0xFF, 1, 2}), nullptr, "unknown address type: 255"},
      {"short ipv4", bytes({0x01, 1, 2}), nullptr, "unexpected EOF"},
      {"short domain", bytes({0x03, 10}, "abc"), nullptr, "unexpected EOF"},
      {"missing port", bytes({0x01, 1, 2, 3, 4, 0}), nullptr, "unexpected EOF"},
      {"empty", bytes({}), nullptr, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = SocksAddressCodec().ReadAddressPort(c.in);
    if (c.address) {
      ASSERT_TRUE(d) << d.error().String();
      EXPECT_EQ(d->address.String(), c.address);
      EXPECT_EQ(d->consumed, c.in.size());
    } else {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().String(), c.error);
    }
  }
}

TEST(AddressCodecTest, IpTextInDomainComesBackAsIp) {
  auto d = VlessAddressCodec().ReadAddressPort(bytes({0x00, 0x50, 0x02, 7}, "1.2.3.4"));
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->address.IsIPv4());
}

TEST(AddressCodecTest, TrailingBytesAreLeftForTheCaller) {
  Bytes in = bytes({0x01, 127, 0, 0, 1, 0x1F, 0x90}, "payload");
  auto d = SocksAddressCodec().ReadAddressPort(in);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->consumed, 7u);
  EXPECT_EQ(d->port, 8080);
}

TEST(AddressCodecTest, WriteRoundTripsAndLimitsDomainLength) {
  const net::Address addrs[] = {net::Address::IPv4({10, 0, 0, 1}), net::LocalHostIPv6(),
                                net::Address::Domain("a.test"), net::Address::Domain(std::string(255, 'x'))};
  for (const auto* codec : {&SocksAddressCodec(), &VlessAddressCodec()}) {
    for (const auto& a : addrs) {
      SCOPED_TRACE(a.String().substr(0, 20));
      Bytes out;
      ASSERT_TRUE(codec->WriteAddressPort(out, a, 443).Ok());
      auto d = codec->ReadAddressPort(out);
      ASSERT_TRUE(d) << d.error().String();
      EXPECT_EQ(d->address, a);
      EXPECT_EQ(d->port, 443);
    }
  }
  Bytes out;
  std::string longName(256, 'x');
  Error e = SocksAddressCodec().WriteAddressPort(out, net::Address::Domain(longName), 80);
  EXPECT_EQ(e.String(), "Super long domain is not supported: " + longName);
  EXPECT_TRUE(out.empty());
}

TEST(AddressCodecTest, VlessWireBytes) {
  Bytes out;
  ASSERT_TRUE(VlessAddressCodec().WriteAddressPort(out, net::Address::Domain("a.test"), 443).Ok());
  EXPECT_EQ(out, bytes({0x01, 0xBB, 0x02, 0x06}, "a.test"));
  out.clear();
  ASSERT_TRUE(SocksAddressCodec().WriteAddressPort(out, net::Address::IPv4({1, 2, 3, 4}), 80).Ok());
  EXPECT_EQ(out, bytes({0x01, 1, 2, 3, 4, 0, 80}));
}

TEST(AddressCodecTest, TypeRewriterRunsBeforeLookup) {
  AddressCodec c;
  c.AddressFamilyByte(0x01, net::AddressFamily::IPv4).WithAddressTypeParser([](std::uint8_t b) {
    return static_cast<std::uint8_t>(b & 0x0F);
  });
  auto d = c.ReadAddressPort(bytes({0x31, 1, 2, 3, 4, 0, 1}));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->address.String(), "1.2.3.4");
}

}  // namespace
}  // namespace tessik::protocol
