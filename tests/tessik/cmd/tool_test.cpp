// The tessik tool as its users meet it: the lines it prints once listening, SIGTERM with
// connections open, configurations it refuses and a port that is taken.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <utility>

#include "support/tessik_process.h"

namespace {

using orvane::testing::TessikProcess;
using namespace std::chrono_literals;

// A socket of the test that closes itself.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// A TCP listener on 127.0.0.1 with a port the system picked.
Fd Listener(uint16_t& port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  if (::bind(fd.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.fd, 8) != 0) return Fd(-1);
  ::getsockname(fd.fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

std::string ReadSome(int fd) {
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

const char* kTwoListeners = R"({
  "inbounds": [
    {"tag": "socks-in", "listen": "127.0.0.1", "port": "0", "protocol": "socks", "settings": {"auth": "noauth", "udp": true}},
    {"tag": "http-in", "listen": "127.0.0.1", "port": "0", "protocol": "http"}
  ],
  "outbounds": [{"tag": "direct", "protocol": "freedom"}]
})";

TEST(TessikTool, PrintsOneLinePerListener) {
  TessikProcess core(kTwoListeners);
  ASSERT_TRUE(core.ok()) << core.err();
  ASSERT_NE(core.port("socks-in", "udp"), 0);
  std::set<std::string> kinds;
  for (const auto& l : core.listening()) {
    // "listening <tag> <network>:127.0.0.1:<port>"
    std::istringstream in(l);
    std::string word, tag, addr;
    in >> word >> tag >> addr;
    const std::string network = addr.substr(0, 3);
    EXPECT_TRUE(network == "tcp" || network == "udp") << l;
    EXPECT_EQ(addr.substr(3, 11), ":127.0.0.1:") << l;
    EXPECT_GT(std::atoi(addr.substr(14).c_str()), 0) << l;
    kinds.insert(tag + " " + network);
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"http-in tcp", "socks-in tcp", "socks-in udp"}));
  EXPECT_TRUE(core.waitForOutput("core: Tessik ", 5s)) << core.out();
  EXPECT_TRUE(core.out().find(" started") != std::string::npos) << core.out();
  EXPECT_EQ(core.err(), "");

  // The printed ports are the bound ones.
  for (const char* tag : {"socks-in", "http-in"}) {
    Fd c(Connect(core.port(tag)));
    EXPECT_GE(c.fd, 0) << tag;
  }
  Fd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = Loopback(core.port("socks-in", "udp"));
  EXPECT_NE(::bind(udp.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(errno, EADDRINUSE);
}

TEST(TessikTool, SigtermWithConnectionsOpenExitsZero) {
  uint16_t targetPort = 0;
  Fd target = Listener(targetPort);
  ASSERT_GE(target.fd, 0);
  TessikProcess core(kTwoListeners);
  ASSERT_TRUE(core.ok()) << core.err();

  // One client stopped halfway through its SOCKS handshake, one CONNECT tunnel in use.
  Fd halfway(Connect(core.port("socks-in")));
  ASSERT_GE(halfway.fd, 0);
  ASSERT_EQ(::write(halfway.fd, "\x05", 1), 1);
  Fd tunnel(Connect(core.port("http-in")));
  ASSERT_GE(tunnel.fd, 0);
  std::string req = "CONNECT 127.0.0.1:" + std::to_string(targetPort) + " HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::write(tunnel.fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  EXPECT_EQ(ReadSome(tunnel.fd), "HTTP/1.1 200 Connection established\r\n\r\n");
  Fd far(::accept4(target.fd, nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(far.fd, 0);
  ASSERT_EQ(::write(tunnel.fd, "ping", 4), 4);
  EXPECT_EQ(ReadSome(far.fd), "ping");

  int status = core.stop();
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << core.err();
  EXPECT_EQ(WEXITSTATUS(status), 0) << core.err();
  // Its end of every connection is gone with it.
  EXPECT_EQ(ReadSome(halfway.fd), "");
  EXPECT_EQ(ReadSome(tunnel.fd), "");
}

TEST(TessikTool, RefusedConfigurationExitsOneWithTheLoadersMessage) {
  struct Case {
    const char* name;
    std::string document;
    std::string message;  // on standard error
  };
  const Case cases[] = {
      {"not json", "{", "tessik: failed to read config file > "},
      {"unknown protocol", R"({"inbounds": [{"protocol": "nope", "listen": "127.0.0.1", "port": 1}]})",
       "unknown config id: nope"},
      {"no port", R"({"inbounds": [{"protocol": "http", "listen": "127.0.0.1"}]})",
       "Listen on specific ip without port in InboundDetour."},
      {"port out of range", R"({"inbounds": [{"protocol": "http", "listen": "127.0.0.1", "port": 70000}]})",
       "invalid port range: 70000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TessikProcess core(c.document);
    auto status = core.waitExit(20s);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_NE(core.err().find(c.message), std::string::npos) << core.err();
    EXPECT_TRUE(core.listening().empty());
  }
}

TEST(TessikTool, TakenPortExitsOneNamingIt) {
  uint16_t port = 0;
  Fd taken = Listener(port);
  ASSERT_GE(taken.fd, 0);
  TessikProcess core(R"({"inbounds": [{"tag": "http-in", "listen": "127.0.0.1", "port": )" +
                     std::to_string(port) +
                     R"(, "protocol": "http"}], "outbounds": [{"protocol": "freedom"}]})");
  auto status = core.waitExit(20s);
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_NE(
      core.err().find("listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use"),
      std::string::npos)
      << core.err();
  EXPECT_TRUE(core.listening().empty());
}

TEST(TessikTool, CommandLineMistakes) {
  struct Case {
    const char* args;
    int exit;
    std::string message;
  };
  const Case cases[] = {
      {"", 2, "usage: tessik -c <config.json>"},
      {"-x y.json", 2, "usage: tessik -c <config.json>"},
      {"-c /nonexistent/config.json", 1, "tessik: cannot read /nonexistent/config.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    std::string cmd = std::string(ORVANE_TESSIK_EXE) + " " + c.args + " 2>&1 </dev/null";
    FILE* f = ::popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    int status = ::pclose(f);
    EXPECT_EQ(WEXITSTATUS(status), c.exit);
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
  }
}

}  // namespace
