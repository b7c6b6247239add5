/*
 * Checks how SniffTLS reads the server name from a recorded ClientHello and how it refuses cut,
 * altered or foreign input. ReadClientHelloServerName is also called directly on the handshake
 * message, without the record header. Altered inputs are copies of the fixture patched at offsets
 * counted from its start.
 */
#include "tessik/app/dispatcher/tls_sniffer.h"

#include "sniffer_test_util.h"

namespace tessik::dispatcher {
namespace {

using test::Bytes;
using test::Kind;

constexpr std::size_t kNameAt = 153;  // where "www.example.test" starts in the fixture

TEST(SniffTLS, OpenSSLClientHello) {
  Bytes hello = test::ReadData("openssl_client_hello.bin");
  ASSERT_EQ(std::string(hello.begin() + kNameAt, hello.begin() + kNameAt + 16), "www.example.test");
  auto r = SniffTLS(hello);
  ASSERT_TRUE(r) << r.error().String();
  EXPECT_EQ(r->Protocol, "tls");
  EXPECT_EQ(r->Domain, "www.example.test");
}

TEST(SniffTLS, IncompleteAndForeignInput) {
  Bytes hello = test::ReadData("openssl_client_hello.bin");
  auto cut = [&](std::size_t n) { return Bytes(hello.begin(), hello.begin() + n); };
  Bytes trailingDot = hello;
  // The name is 16 bytes long, so index 15 is its last letter.
  trailingDot[kNameAt + 15] = '.';
  Bytes badExtensions = hello;
  // Record header 5, handshake header 4, version 2 and random 32 put the session id length at
  // offset 43. With 0 there, the id's own bytes are read as the fields that follow it.
  badExtensions[5 + 4 + 2 + 32] = 0;  // session id length no longer fits its content
  Bytes oddSuites = hello;
  // Steps over the session id to the low byte of the 2-byte cipher-suite length; with a 32-byte id
  // that is offset 77. Suites take two bytes each, so an odd length cannot be valid.
  oddSuites[5 + 4 + 2 + 32 + 1 + hello[5 + 38] + 1] |= 1;
  struct Case {
    std::string name;
    Bytes input;
    std::string want;
  };
  // Input that merely ends too early gives "no clue", while a complete but inconsistent hello is
  // refused outright.
  const Case cases[] = {
      {"cut inside the name", cut(kNameAt + 5), "no clue"},
      {"header only", cut(5), "no clue"},
      {"four bytes", cut(4), "no clue"},
      {"name ends in a dot", trailingDot, "not client hello"},
      {"session id moved", badExtensions, "not client hello"},
      {"odd cipher-suite length", oddSuites, "not client hello"},
      {"HTTP", test::Text("GET / HTTP/1.1\r\n\r\n"), "not TLS header"},
      {"alert record", Bytes{21, 3, 3, 0, 2, 2, 40}, "not TLS header"},
  };
  for (const auto& c : cases) {
    auto r = SniffTLS(c.input);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(Kind(r.error()), c.want) << c.name;
  }
}

TEST(ReadClientHelloServerName, NameNotYetArrivedNeedsMoreData) {
  Bytes hello = test::ReadData("openssl_client_hello.bin");
  Bytes body(hello.begin() + 5, hello.end());
  // As reassembled CRYPTO data looks before its second part arrives: zeros from mid-name on.
  std::fill(body.begin() + (kNameAt - 5) + 6, body.end(), 0);
  auto r = ReadClientHelloServerName(body);
  ASSERT_FALSE(r);
  EXPECT_EQ(Kind(r.error()), "need more data");
}

TEST(ReadClientHelloServerName, HelloWithoutServerName) {
  // A minimal hello: version, random, empty session id, one suite, null compression, no extensions.
  Bytes body = {1, 0, 0, 0, 3, 3};
  body.resize(body.size() + 32, 7);
  // In order: empty session id, suite length 2 with one suite, one compression method, extension
  // length 0.
  body.insert(body.end(), {0, 0, 2, 0x13, 0x01, 1, 0, 0, 0});
  auto r = ReadClientHelloServerName(body);
  ASSERT_FALSE(r);
  EXPECT_EQ(Kind(r.error()), "not TLS header");
}

}  // namespace
}  // namespace tessik::dispatcher
