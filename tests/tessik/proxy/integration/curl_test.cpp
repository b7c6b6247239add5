// Real curl through the SOCKS and HTTP inbounds (with the direct exit) to a loopback origin:
// the bytes the client gets and what the origin sees.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fstream>

#include "harness.h"
#include "tessik/proxy/http/server.h"
#include "tessik/proxy/http/wire.h"
#include "tessik/proxy/socks/server.h"

namespace tessik::testing {
namespace {

std::shared_ptr<proxy::Inbound> Socks(config::SocksAuthType auth = config::SocksAuthType::NO_AUTH) {
  config::SocksServerConfig c;
  c.AuthType = auth;
  c.Accounts = {{"alice", "s3cret"}};
  c.UdpEnabled = true;
  return std::make_shared<proxy::socks::Server>(c, TestPolicy(), true);
}
std::shared_ptr<proxy::Inbound> Http(bool auth = false) {
  config::HttpServerConfig c;
  if (auth) c.Accounts = {{"alice", "s3cret"}};
  return std::make_shared<proxy::http::Server>(c, TestPolicy());
}

bool Has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

struct Fixture : ::testing::Test {
  Origin origin;
  InboundServer socks{Socks()};
  InboundServer socksAuth{Socks(config::SocksAuthType::PASSWORD)};
  InboundServer http{Http()};
  InboundServer httpAuth{Http(true)};
  std::string O(const std::string& host = "127.0.0.1") { return "http://" + host + ":" + std::to_string(origin.port()); }
  static std::string P(InboundServer& s) { return "127.0.0.1:" + std::to_string(s.port()); }
};

TEST_F(Fixture, CurlThroughEachListener) {
  struct Case {
    std::string name;
    std::string args;
    int exit = 0;               // curl's exit code
    std::string expectOut;      // part of what curl prints (-i: head and body)
    std::string originHost;     // Host the origin saw; empty: the origin saw nothing new
  };
  std::string body = "hello";
  std::vector<Case> cases = {
      {"socks5", "--socks5 " + P(socks) + " " + O() + "/hello", 0, "\r\n\r\nhello", "127.0.0.1"},
      {"socks5-hostname", "--socks5-hostname " + P(socks) + " " + O("localhost") + "/hello", 0, "hello", "localhost"},
      {"socks4", "--socks4 " + P(socks) + " " + O() + "/hello", 0, "hello", "127.0.0.1"},
      {"socks4a", "--socks4a " + P(socks) + " " + O("localhost") + "/hello", 0, "hello", "localhost"},
      {"http on the socks port", "-x http://" + P(socks) + " " + O() + "/hello", 0,
       "Keep-Alive: timeout=60\r\n\r\nhello", "127.0.0.1"},
      {"http plain", "-x http://" + P(http) + " " + O("localhost") + "/hello", 0,
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nProxy-Connection: keep-alive\r\nConnection: keep-alive\r\n"
       "Keep-Alive: timeout=60\r\n\r\nhello",
       "localhost"},
      {"connect tunnel", "-p -x http://" + P(http) + " " + O() + "/hello", 0,
       "HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.1 200 OK\r\n", "127.0.0.1"},
      {"chunked answer", "-x http://" + P(http) + " " + O() + "/chunked", 0, "Connection: close\r\n\r\nchunked!",
       "127.0.0.1"},
      {"http right credentials", "-x http://alice:s3cret@" + P(httpAuth) + " " + O() + "/hello", 0, "hello",
       "127.0.0.1"},
      {"http wrong credentials", "-x http://alice:nope@" + P(httpAuth) + " " + O() + "/hello", 0,
       std::string(proxy::http::kProxyAuthRequired), ""},
      {"socks5 right credentials", "--socks5-hostname alice:s3cret@" + P(socksAuth) + " " + O() + "/hello", 0, "hello",
       "127.0.0.1"},
      {"socks5 wrong credentials", "--socks5-hostname alice:nope@" + P(socksAuth) + " " + O() + "/hello", 97, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = origin.seen().size();
    auto r = RunCmd("curl -s -i --max-time 10 " + c.args);
    EXPECT_EQ(WEXITSTATUS(r.status), c.exit) << r.out;
    EXPECT_TRUE(Has(r.out, c.expectOut)) << r.out;
    auto seen = origin.seen();
    if (c.originHost.empty()) {
      EXPECT_EQ(seen.size(), before);
      continue;
    }
    ASSERT_EQ(seen.size(), before + 1);
    const auto& head = seen.back().head;
    EXPECT_TRUE(Has(head, "Host: " + c.originHost + ":" + std::to_string(origin.port()) + "\n")) << head;
    EXPECT_FALSE(Has(head, "Proxy-")) << head;
    EXPECT_FALSE(Has(head, "proxy-")) << head;
  }
}

TEST_F(Fixture, TwoUrlsOnOneProxyConnection) {
  auto r = RunCmd("curl -s --max-time 10 -H 'Proxy-Connection: keep-alive' -x http://" + P(http) + " " + O() +
                  "/hello " + O() + "/hello");
  EXPECT_EQ(r.out, "hellohello");
  EXPECT_EQ(http.connections.load(), 1);
  auto seen = origin.seen();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) {
    EXPECT_TRUE(Has(s.head, "Connection: close\n")) << s.head;
    EXPECT_FALSE(Has(s.head, "Proxy-Connection")) << s.head;
  }
}

TEST_F(Fixture, PostWithExpectContinueAndChunkedUpload) {
  std::string file = ::testing::TempDir() + "/proxy_post_body";
  std::string payload(5000, 'p');
  std::ofstream(file) << payload;
  auto r = RunCmd("curl -s -i --max-time 10 -H 'Expect: 100-continue' --data-binary @" + file + " -x http://" +
                  P(http) + " " + O() + "/echo");
  EXPECT_TRUE(Has(r.out, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << r.out.substr(0, 300);
  EXPECT_TRUE(Has(r.out, "\r\n\r\n" + payload)) << r.out.substr(0, 300);
  auto seen = origin.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().body, payload);
  EXPECT_TRUE(Has(seen.back().head, "Content-Length: 5000\n")) << seen.back().head;

  r = RunCmd("curl -s --max-time 10 -H 'Transfer-Encoding: chunked' --data-binary @" + file + " -x http://" + P(http) +
             " " + O() + "/echo");
  EXPECT_EQ(r.out, payload);
  seen = origin.seen();
  EXPECT_EQ(seen.back().body, payload);
  EXPECT_TRUE(Has(seen.back().head, "Transfer-Encoding: chunked\n")) << seen.back().head;
}

// Raw client bytes: what curl will not send.
std::string Exchange(std::uint16_t port, const std::string& request) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(s, asio::buffer(request));
  s.shutdown(tcp::socket::shutdown_send);
  std::string out;
  boost::system::error_code ec;
  char buf[4096];
  s.non_blocking(false);
  timeval tv{5, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (;;) {
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    out.append(buf, n);
    if (ec) break;
  }
  return out;
}

TEST_F(Fixture, RawRequests) {
  std::string origin = "127.0.0.1:" + std::to_string(this->origin.port());
  // Data sent right behind the CONNECT request is not lost.
  std::string out = Exchange(http.port(), "CONNECT " + origin + " HTTP/1.1\r\nHost: " + origin +
                                              "\r\n\r\nGET /hello HTTP/1.1\r\nHost: o\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(out.substr(0, 39), proxy::http::kConnectEstablished);
  EXPECT_TRUE(Has(out, "\r\n\r\nhello")) << out;

  // Origin form without transparent mode: 400, connection closed.
  EXPECT_EQ(Exchange(http.port(), "GET /hello HTTP/1.1\r\nHost: " + origin + "\r\n\r\n"), proxy::http::kBadRequest);

  // The URL's authority is where the request goes, whatever the Host header says.
  auto before = this->origin.seen().size();
  out = Exchange(http.port(), "GET http://" + origin + "/hello HTTP/1.1\r\nHost: elsewhere.invalid\r\n\r\n");
  EXPECT_TRUE(Has(out, "hello")) << out;
  ASSERT_EQ(this->origin.seen().size(), before + 1);
  EXPECT_TRUE(Has(this->origin.seen().back().head, "Host: " + origin + "\n"));

  // A SOCKS5 BIND is refused with 0x07 and nothing is dialled.
  out = Exchange(socks.port(), std::string("\x05\x01\x00\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50", 13));
  EXPECT_EQ(out, std::string("\x05\x00\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 12));
  // A connection closed before any byte is no error.
  { Exchange(socks.port(), ""); }
}

}  // namespace
}  // namespace tessik::testing
