/*
 * Runs SniffQUIC on the RFC 9001 sample packet and on Initial packets that test::ProtectInitial
 * encrypts on the spot. The built packets carry CRYPTO frames cut from a recorded TLS hello, or
 * frames with deliberately wrong fields. Successful cases check the server name, and the others
 * compare the error through Kind.
 */
#include "tessik/app/dispatcher/quic_sniffer.h"

#include "sniffer_test_util.h"

namespace tessik::dispatcher {
namespace {

using test::Bytes;
using test::Kind;

// ProtectInitial writes this id into the header and derives the packet keys from it, so both parts
// of a split hello are protected with the same keys.
const Bytes kDcid = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};

// The handshake message inside the OpenSSL fixture's record; its server name starts at 148.
Bytes opensslHello() {
  // QUIC carries handshake messages without the TLS record layer, so the 5-byte record header is
  // dropped. That moves the name from offset 153 in the file to 148 here.
  Bytes record = test::ReadData("openssl_client_hello.bin");
  return Bytes(record.begin() + 5, record.end());
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(SniffQUIC, RFC9001ClientInitial) {
  Bytes packet = test::ReadHex("rfc9001_client_initial.hex");
  ASSERT_EQ(packet.size(), 1200u);
  const Bytes original = packet;
  auto r = SniffQUIC(packet);
  ASSERT_TRUE(r) << r.error().String();
  EXPECT_EQ(r->Protocol, "quic");
  EXPECT_EQ(r->Domain, "example.com");
  EXPECT_EQ(packet, original);  // header protection is removed on a copy
}

TEST(SniffQUIC, HelloSpreadOverTwoDatagrams) {
  Bytes hello = opensslHello();
  const std::size_t split = 148 + 6;  // inside "www.example.test"
  Bytes first = test::ProtectInitial(kDcid, 0, test::CryptoFrame(0, Bytes(hello.begin(), hello.begin() + split)));
  Bytes second =
      test::ProtectInitial(kDcid, 1, test::CryptoFrame(split, Bytes(hello.begin() + split, hello.end())));

  auto one = SniffQUIC(first);
  ASSERT_FALSE(one);
  EXPECT_EQ(Kind(one.error()), "need more data");
  // Only the later part: the name's first bytes are still zeros.
  auto later = SniffQUIC(second);
  ASSERT_FALSE(later);
  EXPECT_EQ(Kind(later.error()), "need more data");

  // The CRYPTO offset decides where the bytes go, not the order of arrival, so both orders must
  // give the same name.
  for (const Bytes& both : {concat(first, second), concat(second, first)}) {
    auto r = SniffQUIC(both);
    ASSERT_TRUE(r) << r.error().String();
    EXPECT_EQ(r->Domain, "www.example.test");
  }
}

TEST(SniffQUIC, RefusesWhatItCannotRead) {
  Bytes rfc = test::ReadHex("rfc9001_client_initial.hex");
  Bytes tampered = rfc;
  // Byte 600 lies in the ciphertext, well past the header and the header-protection sample, so the
  // header still opens and the AEAD tag check is what fails.
  tampered[600] ^= 1;
  Bytes version2 = rfc;
  version2[4] = 2;
  // A complete Initial whose 5-byte payload cannot hold the header-protection sample.
  Bytes tiny = {0xc0, 0, 0, 0, 1, 1, 0xaa, 0, 0, 5, 1, 2, 3, 4, 5};
  // Eight 0xff bytes are a variable-length integer of 2^62 - 1. Here they stand as the packet
  // length, and in the next input as the token length, which gives a different error.
  Bytes hugeLength = {0xc0, 0, 0, 0, 1, 1, 0xaa, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  Bytes hugeToken = {0xc0, 0, 0, 0, 1, 1, 0xaa, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  Bytes hello = opensslHello();
  // CRYPTO offsets and lengths are 62-bit values: near the top of that range, past the buffer.
  const std::uint64_t top = (1ull << 62) - 1;
  Bytes farOffset = test::ProtectInitial(kDcid, 0, test::CryptoFrame(top - 3, Bytes(4, 1)));
  // The frame starts inside the buffer and ends two bytes past it, so checking the offset alone
  // would not catch it.
  Bytes pastBuffer = test::ProtectInitial(kDcid, 0, test::CryptoFrame(kQuicCryptoBufferSize - 2, Bytes(4, 1)));
  Bytes longerThanFrame = test::ProtectInitial(kDcid, 0, test::CryptoFrame(0, Bytes(4, 1), top));
  Bytes unknownFrame = test::ProtectInitial(kDcid, 0, Bytes{0x08, 0, 0});
  // The ACK claims 2^62 - 1 further ranges but the payload ends after a few bytes, so parsing has
  // to stop at the end of the data and not run through the count.
  Bytes hugeAckCount =
      test::ProtectInitial(kDcid, 0, Bytes{0x02, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 1, 1});
  struct Case {
    std::string name;
    Bytes input;
    std::string want;
  };
  const Case cases[] = {
      {"empty", {}, "no clue"},
      {"first half", Bytes(rfc.begin(), rfc.begin() + 600), "no clue"},
      {"short header", Bytes{0x40, 1, 2, 3}, "not initial packet"},
      {"version 2", version2, "not quic"},
      {"cut in the connection id", Bytes{0xc0, 0, 0, 0, 1, 8, 1, 2}, "not quic"},
      {"token longer than the input", hugeToken, "not quic"},
      {"packet length past the input", hugeLength, "no clue"},
      {"no room for the sample", tiny, "not quic"},
      {"tampered ciphertext", tampered, "failed to decrypt QUIC initial packet"},
      {"CRYPTO at a 62-bit offset", farOffset, "short buffer"},
      {"CRYPTO past the buffer", pastBuffer, "short buffer"},
      {"CRYPTO longer than its frame", longerThanFrame, Error::UnexpectedEof().String()},
      {"unknown frame", unknownFrame, "not initial packet"},
      {"huge ACK range count", hugeAckCount, Error::UnexpectedEof().String()},
  };
  for (const auto& c : cases) {
    auto r = SniffQUIC(c.input);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(Kind(r.error()), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tessik::dispatcher
