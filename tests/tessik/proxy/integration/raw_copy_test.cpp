// The direct exit's copies through the SOCKS and HTTP CONNECT listeners, socket to socket by
// splice(2) and by the plain copy ("tessik.buf.splice" off): every byte arrives in order in both
// directions, the origin's end of stream reaches the client after the last byte, a client that
// half-closes its side after its request still gets the whole response, and each side's end of
// stream reaches the other while the opposite direction goes on (TCP half-close).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/tessik_process.h"

namespace tessik::testing {
namespace {

using orvane::testing::ReadWholeFile;
using orvane::testing::TessikProcess;

constexpr size_t kDown = 3 << 20;  // the origin's bytes
constexpr size_t kUp = 1 << 20;    // the client's bytes

// Distinct at every offset modulo a prime, so a lost, doubled or reordered piece shows.
std::string Pattern(size_t n, int salt) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + static_cast<size_t>(salt)) % 251);
  return s;
}

bool SendAll(int fd, const std::string& data) {
  for (size_t at = 0; at < data.size();) {
    ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// Reads until the other side ends its stream; false on an error or a 30 s silence.
bool ReadToEnd(int fd, std::string& got) {
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
}

bool ReadExactly(int fd, size_t n, std::string& got) {
  char c;
  while (got.size() < n) {
    if (::read(fd, &c, 1) != 1) return false;
    got.push_back(c);
  }
  return true;
}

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
  return fd;
}

// Which side of a connection ends its stream first; the other goes on sending, then ends too.
enum class FirstEnd { Client, Origin };

// A one-connection origin on loopback. By default it reads the client's kUp bytes, then sends its
// own and closes. For the half-close cases: when the client ends first it reads the client's bytes
// to their end of stream, then sends its own and closes; when it ends first it sends its bytes,
// half-closes, then reads the client's bytes to their end of stream.
class Origin {
 public:
  explicit Origin(std::optional<FirstEnd> first = std::nullopt) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd_, 1);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, first] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      if (!first) {
        timeval tv{30, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[65536];
        while (got_.size() < kUp) {
          ssize_t n = ::read(c, buf, std::min(sizeof buf, kUp - got_.size()));
          if (n <= 0) break;
          got_.append(buf, static_cast<size_t>(n));
        }
        sent_ = got_.size() == kUp && SendAll(c, Pattern(kDown, 1));
      } else if (*first == FirstEnd::Client) {
        ended_ = ReadToEnd(c, got_);
        sent_ = ended_ && SendAll(c, Pattern(kDown, 1));
      } else {
        sent_ = SendAll(c, Pattern(kDown, 1)) && ::shutdown(c, SHUT_WR) == 0;
        ended_ = sent_ && ReadToEnd(c, got_);
      }
      ::close(c);
    });
  }
  ~Origin() {
    ::shutdown(fd_, SHUT_RDWR);
    finish();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  void finish() {
    if (thread_.joinable()) thread_.join();
  }
  const std::string& got() const { return got_; }
  bool sent() const { return sent_; }
  bool ended() const { return ended_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::string got_;
  bool sent_ = false;
  bool ended_ = false;
};

// Opens a tunnel to 127.0.0.1:port through the listener; -1 when refused.
int OpenThrough(bool socks, uint16_t listener, uint16_t port) {
  int fd = Connect(listener);
  if (fd < 0) return -1;
  std::string reply;
  bool ok;
  if (socks) {
    std::string req("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
    req += static_cast<char>(port >> 8);
    req += static_cast<char>(port & 0xff);
    ok = SendAll(fd, req) && ReadExactly(fd, 12, reply) && reply.substr(0, 4) == std::string("\x05\x00\x05\x00", 4);
  } else {
    std::string target = "127.0.0.1:" + std::to_string(port);
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    ok = SendAll(fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n") &&
         ReadExactly(fd, established.size(), reply) && reply == established;
  }
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(RawCopy, EveryByteAndEachHalfCloseWithSpliceAndWithThePlainCopy) {
  for (bool splice : {true, false}) {
    SCOPED_TRACE(splice ? "splice" : "plain copy");
    std::vector<std::string> env;
    if (!splice) env.push_back("TESSIK_BUF_SPLICE=disable");
    TessikProcess core(ReadWholeFile(ORVANE_TEST_DATA_DIR "/raw_copy.json"), env);
    ASSERT_TRUE(core.ok()) << core.err() << core.out();
    for (bool socks : {true, false}) {
      for (bool halfClose : {false, true}) {
        SCOPED_TRACE(std::string(socks ? "SOCKS" : "HTTP CONNECT") +
                     (halfClose ? ", the client half-closes after its request" : ", the client keeps its side open"));
        Origin origin;
        int fd = OpenThrough(socks, core.port(socks ? "socks-in" : "http-in"), origin.port());
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(SendAll(fd, Pattern(kUp, 2)));
        if (halfClose) ::shutdown(fd, SHUT_WR);
        std::string down;
        EXPECT_TRUE(ReadToEnd(fd, down)) << "the origin's end of stream did not arrive";
        origin.finish();
        ::close(fd);
        EXPECT_TRUE(down == Pattern(kDown, 1)) << "got " << down.size() << " of " << kDown << " bytes";
        EXPECT_TRUE(origin.sent());
        EXPECT_TRUE(origin.got() == Pattern(kUp, 2)) << "got " << origin.got().size() << " of " << kUp << " bytes";
      }
    }
    // The copy that carried the responses.
    EXPECT_TRUE(core.waitForOutput(splice ? "CopyRawConn splice" : "CopyRawConn (maybe) readv",
                                   std::chrono::seconds(5)));
    EXPECT_EQ(core.out().find(splice ? "CopyRawConn (maybe) readv" : "CopyRawConn splice"), std::string::npos);
  }
}

TEST(RawCopy, EachSidesEndOfStreamReachesTheOtherWhileTheOtherDirectionGoesOn) {
  for (bool splice : {true, false}) {
    SCOPED_TRACE(splice ? "splice" : "plain copy");
    std::vector<std::string> env;
    if (!splice) env.push_back("TESSIK_BUF_SPLICE=disable");
    TessikProcess core(ReadWholeFile(ORVANE_TEST_DATA_DIR "/raw_copy.json"), env);
    ASSERT_TRUE(core.ok()) << core.err() << core.out();
    for (bool socks : {true, false}) {
      for (FirstEnd first : {FirstEnd::Client, FirstEnd::Origin}) {
        SCOPED_TRACE(std::string(socks ? "SOCKS" : "HTTP CONNECT") +
                     (first == FirstEnd::Client ? ", the client ends first" : ", the origin ends first"));
        Origin origin(first);
        int fd = OpenThrough(socks, core.port(socks ? "socks-in" : "http-in"), origin.port());
        ASSERT_GE(fd, 0);
        std::string down;
        if (first == FirstEnd::Client) {
          EXPECT_TRUE(SendAll(fd, Pattern(kUp, 2)));
          ::shutdown(fd, SHUT_WR);
          EXPECT_TRUE(ReadToEnd(fd, down)) << "the origin's end of stream did not arrive";
        } else {
          // The whole response and its end first, then the upload on the still open other half.
          EXPECT_TRUE(ReadToEnd(fd, down)) << "the origin's end of stream did not arrive";
          EXPECT_TRUE(SendAll(fd, Pattern(kUp, 2)));
          ::shutdown(fd, SHUT_WR);
        }
        origin.finish();
        EXPECT_TRUE(origin.ended()) << "the client's end of stream did not reach the origin";
        ::close(fd);
        EXPECT_TRUE(down == Pattern(kDown, 1)) << "got " << down.size() << " of " << kDown << " bytes";
        EXPECT_TRUE(origin.sent());
        EXPECT_TRUE(origin.got() == Pattern(kUp, 2)) << "got " << origin.got().size() << " of " << kUp << " bytes";
      }
    }
    // The copies that carried the uploads.
    if (splice) {
      EXPECT_TRUE(core.waitForOutput("splice socket to socket", std::chrono::seconds(5)));
    } else {
      EXPECT_EQ(core.out().find("splice socket to socket"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace tessik::testing
