// The devstack's VLESS server: its request parser, its loopback-only rule, and what a refused
// client sees (the stream ends with no response and nothing is dialled).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vless_server.h"

namespace devstack {
namespace {

using Bytes = std::vector<std::uint8_t>;

const std::array<std::uint8_t, 16> kUser = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

Bytes Header(std::uint8_t command, Bytes address, std::uint16_t port, Bytes addons = {}) {
  Bytes out{0};
  out.insert(out.end(), kUser.begin(), kUser.end());
  out.push_back(static_cast<std::uint8_t>(addons.size()));
  out.insert(out.end(), addons.begin(), addons.end());
  out.push_back(command);
  if (command == 3) return out;
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port));
  out.insert(out.end(), address.begin(), address.end());
  return out;
}

Bytes Domain(const std::string& name) {
  Bytes out{2, static_cast<std::uint8_t>(name.size())};
  out.insert(out.end(), name.begin(), name.end());
  return out;
}

TEST(VlessServer, ParsesRequestHeaders) {
  Bytes flow{0x0a, 0x10};
  for (char c : std::string("zelt-mork-vision")) flow.push_back(static_cast<std::uint8_t>(c));
  struct Case {
    std::string name;
    Bytes in;
    VlessParse want;
    std::string host;
    std::string flow;
  };
  Bytes v6{3};
  v6.resize(17);
  v6[16] = 1;
  const std::vector<Case> cases = {
      {"IPv4 with the flow", Header(1, {1, 127, 0, 0, 1}, 80, flow), VlessParse::Ok, "127.0.0.1", "zelt-mork-vision"},
      {"domain", Header(1, Domain("localhost"), 80), VlessParse::Ok, "localhost", ""},
      {"IPv6 UDP", Header(2, v6, 53), VlessParse::Ok, "::1", ""},
      {"multiplexing", Header(3, {}, 0), VlessParse::Ok, "", ""},
      {"version 1", [] { Bytes b = Header(1, Domain("x"), 1); b[0] = 1; return b; }(), VlessParse::Bad, "", ""},
      {"command 5", Header(5, Domain("x"), 1), VlessParse::Bad, "", ""},
      {"address type 4", Header(1, {4, 1, 2, 3, 4}, 1), VlessParse::Bad, "", ""},
      {"empty domain", Header(1, {2, 0}, 1), VlessParse::Bad, "", ""},
      {"broken add-ons", Header(1, Domain("x"), 1, {0x0a, 0x05}), VlessParse::Bad, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VlessRequest r;
    ASSERT_EQ(ParseVlessRequest(c.in, r), c.want);
    if (c.want != VlessParse::Ok) continue;
    EXPECT_EQ(r.length, c.in.size());
    EXPECT_EQ(r.host, c.host);
    EXPECT_EQ(r.flow, c.flow);
    EXPECT_EQ(r.user, kUser);
    // Every shorter prefix asks for more.
    for (std::size_t n = 0; n < c.in.size(); ++n) {
      EXPECT_EQ(ParseVlessRequest(std::span(c.in.data(), n), r), VlessParse::NeedMore) << n;
    }
  }
}

TEST(VlessServer, OnlyLoopbackTargets) {
  for (std::string host : {"127.0.0.1", "127.255.0.9", "::1", "localhost", "LocalHost", "check.orvane.test", "Home.Orvane.TEST"})
    EXPECT_TRUE(IsLoopbackTarget(host)) << host;
  for (std::string host : {"10.0.0.1", "128.0.0.1", "::2", "::ffff:10.0.0.1", "localhost.", "localhost.test", "example.test", "",
                           "orvane.test", ".orvane.test", "xorvane.test", "check.orvane.test.example", "a b.orvane.test"})
    EXPECT_FALSE(IsLoopbackTarget(host)) << host;
}

// Sends a request and returns everything the server sends back until it closes.
std::string Exchange(std::uint16_t port, const Bytes& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    ::shutdown(fd, SHUT_WR);
    char b[4096];
    for (ssize_t n; (n = ::recv(fd, b, sizeof b, 0)) > 0;) got.append(b, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

TEST(VlessServer, RefusesWithoutAnswering) {
  // A loopback target that would answer if it were ever dialled.
  int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ASSERT_EQ(::bind(target, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(target, 8), 0);
  ::getsockname(target, reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t targetPort = ntohs(a.sin_port);

  PlainVlessListener server;
  VlessServerOptions opts;
  opts.userAllowed = [](const std::array<std::uint8_t, 16>& id) { return id == kUser; };
  std::string err;
  ASSERT_TRUE(server.Start(opts, 0, err)) << err;

  // Allowed: the response header, then the target's end of stream passed on.
  std::thread accept([&] {
    int c = ::accept(target, nullptr, nullptr);
    if (c >= 0) ::close(c);
  });
  EXPECT_EQ(Exchange(server.Port(), Header(1, {1, 127, 0, 0, 1}, targetPort)), std::string(2, '\0'));
  accept.join();

  Bytes other = Header(1, {1, 127, 0, 0, 1}, targetPort);
  other[1] ^= 0xff;
  struct Case {
    std::string name;
    Bytes request;
  };
  const std::vector<Case> refused = {
      {"unknown user", other},
      {"off-loopback address", Header(1, {1, 10, 0, 0, 1}, targetPort)},
      {"off-loopback name", Header(1, Domain("localhost.test"), targetPort)},
      {"malformed", Bytes{1, 2, 3}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Exchange(server.Port(), c.request), "");
  }
  ::close(target);
}

TEST(VlessServer, XudpSendsOnlyToLoopbackAndEndsWithItsStatus) {
  int target = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ASSERT_EQ(::bind(target, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ::getsockname(target, reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t port = ntohs(a.sin_port);
  timeval tv{5, 0};
  ::setsockopt(target, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

  PlainVlessListener server;
  VlessServerOptions opts;
  opts.userAllowed = [](const std::array<std::uint8_t, 16>& id) { return id == kUser; };
  std::string err;
  ASSERT_TRUE(server.Start(opts, 0, err)) << err;

  const auto p0 = static_cast<std::uint8_t>(port >> 8), p1 = static_cast<std::uint8_t>(port);
  Bytes req = Header(3, {}, 0);
  // New session to the loopback target, then a datagram to an address off loopback (dropped),
  // a keep-alive, a second datagram to the session's target, and the end.
  Bytes frames = {0x00, 0x0c, 0, 0, 1, 1, 2, p0, p1, 1, 127, 0, 0, 1, 0x00, 0x03, 'o', 'n', 'e',
                  0x00, 0x0c, 0, 0, 2, 1, 2, 0, 53, 1, 10, 0, 0, 1, 0x00, 0x03, 'o', 'f', 'f',
                  0x00, 0x04, 0, 0, 4, 0,
                  0x00, 0x04, 0, 0, 2, 1, 0x00, 0x03, 't', 'w', 'o',
                  0x00, 0x04, 0, 0, 3, 0};
  req.insert(req.end(), frames.begin(), frames.end());
  std::string got = Exchange(server.Port(), req);
  const std::string keepAlive("\x00\x04\x00\x00\x04\x00", 6), end("\x00\x04\x00\x00\x03\x00", 6);
  EXPECT_EQ(got, std::string(2, '\0') + keepAlive + end);
  for (std::string want : {"one", "two"}) {
    char b[64];
    ssize_t n = ::recv(target, b, sizeof b, 0);
    EXPECT_EQ(std::string(b, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), want);
  }
  ::close(target);
}

}  // namespace
}  // namespace devstack
