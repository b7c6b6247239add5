// The Handshake time-out of the listeners: a client that says nothing, or stops halfway through its
// request, is closed once it passes, and never before; a finished handshake is no longer bound by it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "origin.h"
#include "support/files.h"
#include "support/tessik_process.h"

namespace tessik::testing {
namespace {

using orvane::testing::ReadWholeFile;
using orvane::testing::TessikProcess;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Both tests start a core from the same configuration and speak to its socks and http listeners
// over plain blocking sockets, so each byte sent is under the test's control. Connect opens such a
// socket on loopback and gives its reads a time-out; ReadUntilClosed then gathers whatever arrives
// and tells a close from a wait that ran out. The first test leaves handshakes unfinished and
// measures how long each connection lasts. The second completes the handshakes, idles in the
// tunnels, then fetches a page from an Origin through them.
int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Far beyond the handshake time: a read that waits this long means the listener never closed.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Reads until the listener closes; false when the wait ran out first.
bool ReadUntilClosed(int fd, std::string& got) {
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      continue;
    }
    // A reset counts as a close too: TCP may send one when a socket is closed with unread input. A
    // receive time-out sets EAGAIN instead and gives false.
    return n == 0 || errno == ECONNRESET;
  }
}

// This does not configure the core; it has to agree with the time set in short_handshake.json.
constexpr auto kHandshake = 1000ms;

TEST(HandshakeTimeout, SilentOrUnfinishedClientsAreClosedAfterIt) {
  TessikProcess core(ReadWholeFile(ORVANE_TEST_DATA_DIR "/short_handshake.json"));
  ASSERT_TRUE(core.ok()) << core.err() << core.out();
  struct Case {
    const char* name;
    uint16_t port;
    std::string sent;
    std::string answer;  // what the listener says before it closes
  };
  const uint16_t socks = core.port("socks-in"), http = core.port("http-in");
  ASSERT_TRUE(socks != 0 && http != 0) << core.out() << core.err();
  // Strings holding a zero byte are given an explicit length, because construction from a bare
  // literal stops at the first zero: "\x05\x01\x00" would lose its third byte.
  Case cases[] = {
      {"silence at the socks port", socks, "", ""},
      {"half a socks5 greeting", socks, "\x05", ""},
      {"socks5 greeting, no request", socks, std::string("\x05\x01\x00", 3), std::string("\x05\x00", 2)},
      {"half a socks4 request", socks, std::string("\x04\x01\x00\x50", 4), ""},
      {"silence at the http port", http, "", ""},
      {"half a request line", http, "GET http://127.0.0.1/ HT", ""},
      {"request without its blank line", http, "GET http://127.0.0.1/ HTTP/1.1\r\nHost: 127.0.0.1\r\n", ""},
      {"half an http request at the socks port", socks, "GET http://127.0.0.1/", ""},
  };
  // All at once: the waits overlap, so the test takes about one handshake time.
  constexpr size_t n = std::size(cases);
  int fds[n];
  Clock::time_point starts[n];
  for (size_t i = 0; i < n; ++i) {
    const Case& c = cases[i];
    // Taken before connecting, so the listener's own timer cannot have started earlier and the
    // measured time does not come out short.
    starts[i] = Clock::now();
    fds[i] = Connect(c.port);
    ASSERT_GE(fds[i], 0) << c.name;
    if (!c.sent.empty()) {
      ASSERT_EQ(::write(fds[i], c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
    }
  }
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(cases[i].name);
    std::string got;
    EXPECT_TRUE(ReadUntilClosed(fds[i], got)) << "still open after 30 s";
    auto took = Clock::now() - starts[i];
    ::close(fds[i]);
    // With 1000 ms and the 50 ms of slack, a close seen before 950 ms fails.
    EXPECT_GE(took, kHandshake - 50ms);
    EXPECT_EQ(got, cases[i].answer);
  }
  EXPECT_TRUE(core.waitForOutput("failed to read http request > ", 5s)) << core.out();
  EXPECT_TRUE(core.waitForOutput("failed to read from connection > ", 5s)) << core.out();
}

TEST(HandshakeTimeout, FinishedHandshakeIsNoLongerBound) {
  Origin origin;
  TessikProcess core(ReadWholeFile(ORVANE_TEST_DATA_DIR "/short_handshake.json"));
  ASSERT_TRUE(core.ok()) << core.err() << core.out();
  const uint16_t o = origin.port();
  // Greeting and CONNECT request go out in one write. The port follows high byte first: 8080
  // becomes 0x1f 0x90.
  const std::string socksConnect = std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11) +
                                   std::string{char(o >> 8), char(o & 0xff)};
  const std::string httpConnect = "CONNECT 127.0.0.1:" + std::to_string(o) + " HTTP/1.1\r\n\r\n";
  struct Case {
    const char* name;
    uint16_t port;
    std::string handshake;
    // For socks, 2 bytes choose the method and 10 answer the request with an IPv4 address; for
    // http, 39 is the status line plus the blank line.
    size_t replySize;
    int fd = -1;
  };
  Case cases[] = {
      {"socks5 tunnel", core.port("socks-in"), socksConnect, 12},
      {"http tunnel", core.port("http-in"), httpConnect, 39},
  };
  int fds[std::size(cases)];
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    fds[i] = Connect(c.port);
    ASSERT_GE(fds[i], 0) << c.name;
    ASSERT_EQ(::write(fds[i], c.handshake.data(), c.handshake.size()),
              static_cast<ssize_t>(c.handshake.size()));
    std::string reply;
    char buf[64];
    // A reply may come in pieces, so each read asks only for what is missing: after 20 of 39
    // bytes, the next asks for 19.
    while (reply.size() < c.replySize) {
      ssize_t got = ::read(fds[i], buf, std::min(sizeof buf, c.replySize - reply.size()));
      ASSERT_GT(got, 0) << c.name;
      reply.append(buf, static_cast<size_t>(got));
    }
  }
  // Idle in the tunnel for longer than the handshake may take.
  std::this_thread::sleep_for(kHandshake + 500ms);
  // "Connection: close" makes the origin hang up after answering; on a kept-alive connection
  // ReadUntilClosed would wait for its time-out.
  const std::string get = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_EQ(::write(fds[i], get.data(), get.size()), static_cast<ssize_t>(get.size()));
    std::string got;
    EXPECT_TRUE(ReadUntilClosed(fds[i], got));
    ::close(fds[i]);
    EXPECT_EQ(got.substr(0, 17), "HTTP/1.1 200 OK\r\n") << got;
    EXPECT_NE(got.find("\r\n\r\nhello"), std::string::npos) << got;
  }
}

}  // namespace
}  // namespace tessik::testing
