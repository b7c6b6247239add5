// Real curl through the SOCKS and HTTP listeners of a core started from JSON by the tessik tool,
// to a recording origin on loopback: the bytes the client gets and what the origin sees.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <fstream>
#include <sstream>

#include "origin.h"
#include "support/files.h"
#include "support/tessik_process.h"

namespace tessik::testing {
namespace {

using orvane::testing::ReadWholeFile;
using orvane::testing::TessikProcess;
namespace asio = boost::asio;
using asio::ip::tcp;

bool Has(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// The listeners' fixed answers, byte for byte.
const std::string kProxyAuthRequired =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"proxy\"\r\n\r\n";
const std::string kConnectEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
// The block exit's answer: lines end in a bare line feed, and two more follow the last one.
const std::string kBlockAnswer =
    "HTTP/1.1 403 Forbidden\nConnection: close\nCache-Control: max-age=3600, public\nContent-Length: 0\n\n\n";
const std::string kBlockHead = kBlockAnswer.substr(0, kBlockAnswer.size() - 2);

struct CoreFixture : ::testing::Test {
  Origin origin;
  TessikProcess core{ReadWholeFile(ORVANE_TEST_DATA_DIR "/core.json")};
  std::string payloadFile = ::testing::TempDir() + "/proxy_post_body";
  std::string payload = std::string(5000, 'p');

  void SetUp() override {
    ASSERT_TRUE(core.ok()) << core.err() << core.out();
    std::ofstream(payloadFile, std::ios::binary) << payload;
  }
  std::string O(const std::string& host = "127.0.0.1") {
    return "http://" + host + ":" + std::to_string(origin.port());
  }
  std::string P(const std::string& tag) { return "127.0.0.1:" + std::to_string(core.port(tag)); }
};

TEST_F(CoreFixture, CurlThroughEachListener) {
  struct Case {
    std::string name;
    std::string args;
    int exit;                // curl's exit code
    std::string expectOut;   // part of what curl prints (-i: heads and bodies)
    std::string originHost;  // Host the origin saw on each request; empty: the origin saw nothing
    int originRequests;      // requests the origin saw
    std::string originHead;  // part of the (last) request head the origin saw
    std::string originBody;  // the (last) request body the origin saw
    Case(std::string n, std::string a, int e, std::string out, std::string host, int requests = 1,
         std::string head = {}, std::string body = {})
        : name(std::move(n)),
          args(std::move(a)),
          exit(e),
          expectOut(std::move(out)),
          originHost(std::move(host)),
          originRequests(requests),
          originHead(std::move(head)),
          originBody(std::move(body)) {}
  };
  const std::string origin = std::to_string(this->origin.port());
  std::vector<Case> cases = {
      {"socks5", "--socks5 " + P("socks-in") + " " + O() + "/hello", 0, "\r\n\r\nhello", "127.0.0.1"},
      {"socks5-hostname", "--socks5-hostname " + P("socks-in") + " " + O("localhost") + "/hello", 0,
       "X-Origin-Hop: 1\r\n\r\nhello", "localhost"},
      {"socks4", "--socks4 " + P("socks-in") + " " + O() + "/hello", 0, "hello", "127.0.0.1"},
      {"socks4a", "--socks4a " + P("socks-in") + " " + O("localhost") + "/hello", 0, "hello", "localhost"},
      {"http on the socks port", "-x http://" + P("socks-in") + " " + O() + "/hello", 0,
       "Keep-Alive: timeout=60\r\n\r\nhello", "127.0.0.1", 1, "Connection: close\n"},
      // The origin's hop-by-hop header goes, the listener's keep-alive headers come.
      {"http plain", "-x http://" + P("http-in") + " " + O("localhost") + "/hello", 0,
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nProxy-Connection: keep-alive\r\nConnection: keep-alive\r\n"
       "Keep-Alive: timeout=60\r\n\r\nhello",
       "localhost", 1, "Connection: close\n"},
      // Both requests on one client connection: the second one makes no new connection.
      {"http plain, two urls",
       "-w '[connects=%{num_connects}]' -x http://" + P("http-in") + " " + O() + "/hello " + O() + "/chunked",
       0, "chunked![connects=0]", "127.0.0.1", 2, "GET /chunked\n"},
      {"chunked answer ends the connection", "-x http://" + P("http-in") + " " + O() + "/chunked", 0,
       "Connection: close\r\n\r\nchunked!", "127.0.0.1"},
      {"connect tunnel", "-p -x http://" + P("http-in") + " " + O() + "/hello", 0,
       kConnectEstablished + "HTTP/1.1 200 OK\r\n", "127.0.0.1", 1, "User-Agent: curl/"},
      {"post with expect 100-continue",
       "-H 'Expect: 100-continue' --data-binary @" + payloadFile + " -x http://" + P("http-in") + " " + O() +
           "/echo",
       0, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", "127.0.0.1", 1, "Content-Length: 5000\n",
       payload},
      {"chunked upload",
       "-H 'Transfer-Encoding: chunked' --data-binary @" + payloadFile + " -x http://" + P("http-in") + " " +
           O() + "/echo",
       0, "\r\n\r\n" + payload, "127.0.0.1", 1, "Transfer-Encoding: chunked\n", payload},
      {"http right credentials", "-x http://alice:s3cret@" + P("http-auth") + " " + O() + "/hello", 0,
       "hello", "127.0.0.1"},
      {"http wrong credentials", "-x http://alice:nope@" + P("http-auth") + " " + O() + "/hello", 0,
       kProxyAuthRequired, ""},
      {"http no credentials", "-x http://" + P("http-auth") + " " + O() + "/hello", 0, kProxyAuthRequired,
       ""},
      {"socks5 right credentials", "--socks5-hostname alice:s3cret@" + P("socks-auth") + " " + O() + "/hello",
       0, "hello", "127.0.0.1"},
      {"socks5 wrong credentials", "--socks5-hostname alice:nope@" + P("socks-auth") + " " + O() + "/hello",
       97, "", ""},
      {"socks5 without credentials at the password port",
       "--socks5 " + P("socks-auth") + " " + O() + "/hello", 97, "", ""},
      {"socks4 at the password port", "--socks4 " + P("socks-auth") + " " + O() + "/hello", 97, "", ""},
      // The block exits: the plain one cuts the connection, the other answers its 97 bytes first.
      {"blocked over socks5", "--socks5-hostname " + P("socks-in") + " http://blocked.test/x", 52, "", ""},
      {"blocked with an answer over socks5",
       "--socks5-hostname " + P("socks-in") + " http://forbidden.test/x", 0, kBlockHead, ""},
      {"blocked over http", "-x http://" + P("http-in") + " http://blocked.test/x", 0,
       "HTTP/1.1 503 Service Unavailable\r\n", ""},
  };
  int baseline = core.openDescriptors();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = this->origin.seen().size();
    auto r = RunCmd("curl -sS -i --max-time 10 " + c.args);
    EXPECT_EQ(WEXITSTATUS(r.status), c.exit) << r.out;
    EXPECT_TRUE(Has(r.out, c.expectOut)) << r.out.substr(0, 600);
    auto seen = this->origin.seen();
    if (c.originHost.empty()) {
      EXPECT_EQ(seen.size(), before);
      continue;
    }
    ASSERT_EQ(seen.size(), before + c.originRequests);
    for (auto i = before; i < seen.size(); ++i) {
      const auto& head = seen[i].head;
      EXPECT_TRUE(Has(head, "Host: " + c.originHost + ":" + origin + "\n")) << head;
      // Absolute-form URLs are sent on in origin form, and no proxy header reaches the origin.
      EXPECT_EQ(seen[i].target().substr(0, 1), "/") << head;
      EXPECT_FALSE(Has(head, "Proxy-")) << head;
      EXPECT_FALSE(Has(head, "proxy-")) << head;
    }
    EXPECT_TRUE(Has(seen.back().head, c.originHead)) << seen.back().head;
    EXPECT_EQ(seen.back().body, c.originBody);
  }
  // Every client connection has ended, so the core holds what it held before.
  EXPECT_LE(core.waitForDescriptorsAtMost(baseline, std::chrono::seconds(30)), baseline);
}

// Raw client bytes: what curl will not send. Returns everything the listener sent until it closed.
std::string Exchange(std::uint16_t port, const std::string& request) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(s, asio::buffer(request));
  s.shutdown(tcp::socket::shutdown_send);
  timeval tv{10, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  boost::system::error_code ec;
  char buf[4096];
  for (;;) {
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    out.append(buf, n);
    if (ec) break;
  }
  return out;
}

TEST_F(CoreFixture, RawRequests) {
  const std::string origin = "127.0.0.1:" + std::to_string(this->origin.port());
  const auto http = core.port("http-in"), socks = core.port("socks-in");
  struct Case {
    std::string name;
    std::uint16_t port;
    std::string request;
    std::string expectOut;  // what the client gets: a prefix, or the whole answer when `whole`
    bool whole;
    std::string originHost;  // Host the origin saw; empty: it saw nothing
  };
  std::vector<Case> cases = {
      // Data sent right behind the CONNECT request is not lost.
      {"connect with early data", http,
       "CONNECT " + origin + " HTTP/1.1\r\nHost: " + origin +
           "\r\n\r\nGET /hello HTTP/1.1\r\nHost: " + origin + "\r\nConnection: close\r\n\r\n",
       kConnectEstablished + "HTTP/1.1 200 OK\r\n", false, origin},
      {"origin form without transparent mode", http, "GET /hello HTTP/1.1\r\nHost: " + origin + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n", false, ""},
      // The URL's authority is where the request goes and what the origin hears, whatever Host says.
      {"authority wins over host", http,
       "GET http://" + origin + "/hello HTTP/1.1\r\nHost: elsewhere.invalid\r\n\r\n", "HTTP/1.1 200 OK\r\n",
       false, origin},
      {"socks5 bind refused", socks, std::string("\x05\x01\x00\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50", 13),
       std::string("\x05\x00\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 12), true, ""},
      {"socks5 offering only a password", socks, std::string("\x05\x01\x02", 3), std::string("\x05\xff", 2),
       true, ""},
      // Both methods offered to the no-auth listener: no authentication is chosen. The CONNECT reply
      // names the listener's address, and the name is dialled as a name.
      {"socks5 connect reply", socks,
       std::string("\x05\x02\x02\x00\x05\x01\x00\x03\x09localhost", 18) +
           std::string{static_cast<char>(this->origin.port() >> 8),
                       static_cast<char>(this->origin.port() & 0xff)} +
           "GET /hello HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
       std::string("\x05\x00\x05\x00\x00\x01\x7f\x00\x00\x01", 10), false, "localhost"},
      // SOCKS 4a to a name the block exit answers: granted, then its 97 bytes, then closed.
      {"socks4a to the answering block", socks,
       std::string("\x04\x01\x00\x50\x00\x00\x00\x01\x00", 9) + "forbidden.test" + std::string(1, '\0'),
       std::string("\x00\x5a\x00\x00\x00\x00\x00\x00", 8) + kBlockAnswer, true, ""},
      {"closed before any byte", socks, "", "", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = this->origin.seen().size();
    std::string out = Exchange(c.port, c.request);
    if (c.whole) {
      EXPECT_EQ(out, c.expectOut);
    } else {
      EXPECT_EQ(out.substr(0, c.expectOut.size()), c.expectOut) << out;
    }
    auto seen = this->origin.seen();
    if (c.originHost.empty()) {
      EXPECT_EQ(seen.size(), before);
    } else {
      ASSERT_EQ(seen.size(), before + 1);
      EXPECT_TRUE(Has(seen.back().head, "Host: " + c.originHost)) << seen.back().head;
    }
  }
  // The connection that closed at once is a health check, not an error.
  EXPECT_TRUE(core.waitForOutput("likely health check connection", std::chrono::seconds(10))) << core.out();
}

}  // namespace
}  // namespace tessik::testing
