// A core run by the tessik tool with a low open-files limit: when accepts and dials fail for want
// of a descriptor, the log says so once, the core does not spin while connections wait in the
// listener's backlog, and once descriptors can be had again the waiting connections are served.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "origin.h"
#include "support/files.h"
#include "support/tessik_process.h"

namespace tessik::testing {
namespace {

using orvane::testing::ReadWholeFile;
using orvane::testing::TessikProcess;
using namespace std::chrono_literals;

constexpr const char* kShortage = "out of file descriptors";

bool SetOpenFilesLimit(pid_t pid, rlim_t soft) {
  rlimit lim{};
  if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &lim) != 0) return false;
  lim.rlim_cur = soft;
  return ::prlimit(pid, RLIMIT_NOFILE, &lim, nullptr) == 0;
}

// User and system CPU time of a process, in clock ticks.
long CpuTicks(pid_t pid) {
  std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return utime + stime;
}

int Occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Connects to the SOCKS listener and sends, in one write, the greeting, a CONNECT to the origin
// and a request for /hello: the kernel completes the connection even while the core cannot
// accept it, so the bytes wait in the backlog with it.
int SendThroughSocks(std::uint16_t socks, std::uint16_t origin) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(socks);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  std::string out{'\x05', '\x01', '\x00', '\x05', '\x01', '\x00', '\x01', '\x7f', '\x00', '\x00', '\x01',
                  static_cast<char>(origin >> 8), static_cast<char>(origin & 0xff)};
  out += "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What came back within `limit`: the two SOCKS replies, then the origin's answer, until the
// answer's head is in or the core closes the connection.
std::string Answer(int fd, std::chrono::milliseconds limit) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char b[4096];
  while (std::chrono::steady_clock::now() < deadline && got.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) break;
    got.append(b, std::size_t(n));
  }
  return got;
}

bool Served(const std::string& answer) { return answer.find("HTTP/1.1 200") != std::string::npos; }

TEST(DescriptorLimit, OneWarningNoSpinAndWaitingConnectionsServedOnceDescriptorsAreFree) {
  Origin origin;
  TessikProcess core(R"({
  "log": {"loglevel": "warning", "access": "none"},
  "inbounds": [{"tag": "socks-in", "listen": "127.0.0.1", "port": "0", "protocol": "socks", "settings": {"auth": "noauth"}}],
  "outbounds": [{"tag": "direct", "protocol": "freedom"}]
})", {"TESSIK_BUF_SPLICE=disable"});
  ASSERT_TRUE(core.ok()) << core.err() << core.out();
  const std::uint16_t socks = core.port("socks-in");
  const int fds0 = core.openDescriptors();

  // Room for two relayed connections, both held: each has the client's descriptor and the dial's
  // (the bytes are copied, not spliced through pipes). The sanitizers' own checks need a pipe now
  // and then, so the core is taken to its limit only where it merely waits to accept.
  ASSERT_TRUE(SetOpenFilesLimit(core.pid(), rlim_t(fds0 + 4)));
  int held[2];
  for (int& fd : held) {
    fd = SendThroughSocks(socks, origin.port());
    ASSERT_TRUE(Served(Answer(fd, 10s))) << core.out() << core.err();
  }

  // At the limit: new connections wait in the backlog, and the core waits with them.
  int waiting[3];
  for (int& fd : waiting) ASSERT_GE(fd = SendThroughSocks(socks, origin.port()), 0);
  const long ticks0 = CpuTicks(core.pid());
  std::this_thread::sleep_for(3s);
  const long ticks = CpuTicks(core.pid()) - ticks0;
  // A retry loop that spun would burn the whole three seconds.
  EXPECT_LT(ticks, 3 * ::sysconf(_SC_CLK_TCK) / 4) << "CPU ticks while waiting";
  for (int fd : waiting) EXPECT_EQ(Answer(fd, 0ms), "");
  EXPECT_EQ(Occurrences(core.out(), kShortage), 1) << core.out();

  // Descriptors to spare again: every waiting connection is served.
  ASSERT_TRUE(SetOpenFilesLimit(core.pid(), rlim_t(fds0 + 64)));
  for (int fd : waiting) {
    EXPECT_TRUE(Served(Answer(fd, 10s))) << core.out();
    ::close(fd);
  }
  for (int fd : held) ::close(fd);
  ASSERT_LE(core.waitForDescriptorsAtMost(fds0, 10s), fds0);

  // And it serves on.
  int again = SendThroughSocks(socks, origin.port());
  EXPECT_TRUE(Served(Answer(again, 10s))) << core.out() << core.err();
  ::close(again);

  EXPECT_EQ(Occurrences(core.out(), kShortage), 1) << core.out();
  std::printf("figures: descriptors %d at start; %ld CPU ticks in 3 s at the limit\n", fds0, ticks);
}

}  // namespace
}  // namespace tessik::testing
