// What the tunnel benchmarks share: the `tessik` tool in a process of its own (its listeners'
// ports, descriptors, threads, memory and CPU time), the devstack's tunnel server in the bench's
// process (VLESS over REALITY for any user, relaying to loopback targets), the configuration
// pieces that point a core at it, and downloads from a loopback bulk peer. Loopback only.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/encoding.h"
#include "crypto/x25519.h"
#include "reality_server.h"
#include "vless_server.h"

extern char** environ;

namespace bench_proxy {

inline constexpr const char* kUser = "0b3a4c5d-6e7f-4a1b-8c2d-3e4f5a6b7c8d";

// The tessik tool on a configuration file, and what its process holds.
class CoreProcess {
 public:
  explicit CoreProcess(const std::string& config) {
    char dir[] = "/tmp/bench-core-XXXXXX";
    if (!::mkdtemp(dir)) return;
    dir_ = dir;
    std::ofstream(dir_ + "/config.json") << config;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string exe = ORVANE_TESSIK_EXE, flag = "-c", path = dir_ + "/config.json";
    char* argv[] = {exe.data(), flag.data(), path.data(), nullptr};
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~CoreProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  CoreProcess(const CoreProcess&) = delete;
  CoreProcess& operator=(const CoreProcess&) = delete;

  // The port of the tag's TCP listener, waiting for its line; 0 when it never came.
  std::uint16_t port(const std::string& tag) const {
    const std::string want = "listening " + tag + " tcp:127.0.0.1:";
    for (int i = 0; i < 100 && pid_ > 0; ++i) {
      std::ifstream f(dir_ + "/out");
      for (std::string line; std::getline(f, line);)
        if (line.rfind(want, 0) == 0) return static_cast<std::uint16_t>(std::stoi(line.substr(want.size())));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
  }
  int descriptors() const {
    std::error_code ec;
    int n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      ++n;
    return n;
  }
  long rssKiB() const { return status("VmRSS"); }
  long threads() const { return status("Threads"); }
  // User and system CPU seconds the process has used so far.
  double cpuSeconds() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::istringstream rest(s.substr(s.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
      if (i >= 14) ticks += std::stod(field);  // utime, stime
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  // Waits (up to `limit`) until the descriptor count is at most `n`; the last count seen.
  int settle(int n, std::chrono::seconds limit = std::chrono::seconds(10)) const {
    int now = descriptors();
    for (int i = 0; i < limit.count() * 10 && now > n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      now = descriptors();
    }
    return now;
  }

 private:
  long status(const std::string& field) const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(f, line);)
      if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
  }

  std::string dir_;
  pid_t pid_ = -1;
};

// The devstack's tunnel server: REALITY, then VLESS (with the Vision flow when asked) for any user.
struct TunnelServer {
  devstack::RealityServer server;
  std::string publicKey;

  bool start(std::string& err) {
    auto kp = orvane::crypto::X25519Generate();
    publicKey = orvane::crypto::Base64UrlEncode(kp.publicKey);
    devstack::RealityServerOptions o;
    o.privateKey = kp.privateKey;
    o.shortIds = {{0x01, 0x23, 0xab, 0xcd, 0, 0, 0, 0}};
    o.serve = [](devstack::ByteStream& s) {
      devstack::VlessServerOptions v;
      v.userAllowed = [](const std::array<std::uint8_t, 16>&) { return true; };
      devstack::ServeVless(s, v);
    };
    return server.start(std::move(o), 0, err);
  }

  // A VLESS outbound of the core document that dials this server.
  std::string outbound(const std::string& tag, const std::string& flow) {
    return R"({"tag": ")" + tag + R"(", "protocol": "vless",
     "settings": {"vnext": [{"address": "127.0.0.1", "port": )" + std::to_string(server.port()) + R"(,
       "users": [{"id": ")" + kUser + R"(", "encryption": "none", "flow": ")" + flow + R"("}]}]},
     "streamSettings": {"network": "tcp", "security": "reality",
       "realitySettings": {"serverName": "www.orvane.test", "fingerprint": "chrome", "publicKey": ")" + publicKey +
           R"(", "shortId": "0123abcd"}}})";
  }
};

// A SOCKS listener of the core document on a port the system picks.
inline std::string SocksInbound(const std::string& tag, bool udp = false) {
  return R"({"tag": ")" + tag + R"(", "listen": "127.0.0.1", "port": "0", "protocol": "socks", "settings": {"auth": "noauth")" +
         (udp ? R"(, "udp": true)" : "") + "}}";
}

inline bool SendAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

inline bool RecvAll(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// A SOCKS5 CONNECT to 127.0.0.1:target through the listener on a plain descriptor (thousands of
// them are held at once); -1 on any failure.
inline int OpenThroughSocks(std::uint16_t socks, std::uint16_t target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(socks);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::uint8_t hello[] = {5, 1, 0};
  const std::uint8_t req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(target >> 8),
                              static_cast<std::uint8_t>(target & 0xff)};
  std::uint8_t method[2], reply[10];
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !SendAll(fd, hello, sizeof hello) ||
      !RecvAll(fd, method, 2) || method[1] != 0 || !SendAll(fd, req, sizeof req) || !RecvAll(fd, reply, 10) ||
      reply[1] != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The bulk peer's download request of n bytes.
inline bool RequestDownload(int fd, std::uint64_t n) {
  std::uint8_t get[9] = {'D'};
  for (int i = 0; i < 8; ++i) get[8 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return SendAll(fd, get, sizeof get);
}

// Reads every connection to its end; the number that got exactly n bytes.
inline int FinishDownloads(const std::vector<int>& fds, std::uint64_t n, std::chrono::seconds limit) {
  std::vector<std::uint64_t> got(fds.size(), 0);
  std::vector<bool> open(fds.size(), true);
  std::vector<std::uint8_t> buf(65536);
  std::size_t left = fds.size();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (left > 0 && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> p;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < fds.size(); ++i)
      if (open[i]) {
        p.push_back({fds[i], POLLIN, 0});
        index.push_back(i);
      }
    if (::poll(p.data(), p.size(), 100) <= 0) continue;
    for (std::size_t k = 0; k < p.size(); ++k) {
      if (!p[k].revents) continue;
      std::size_t i = index[k];
      ssize_t r = ::recv(fds[i], buf.data(), buf.size(), 0);
      if (r > 0) {
        got[i] += static_cast<std::uint64_t>(r);
      } else {
        open[i] = false;
        --left;
      }
    }
  }
  int whole = 0;
  for (std::size_t i = 0; i < fds.size(); ++i) whole += !open[i] && got[i] == n;
  return whole;
}

}  // namespace bench_proxy
