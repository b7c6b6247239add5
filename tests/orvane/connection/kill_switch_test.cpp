// The kill switch on the wire: the real executable connected through a tunnel server of the
// devstack, the tunnel server killed, and a program that takes its proxy from the system store
// trying to reach a site. While the state is "blocked", and again after the application itself
// is killed with SIGKILL, nothing may reach any destination directly: an observer that every
// direct lookup of the site leads to counts what arrives.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "orvane/sysproxy/system_proxy.h"
#include "platform/process.h"
#include "support/app_process.h"
#include "support/connection_world.h"
#include "support/files.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

int listenOnLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// The tunnel server as the access link names it: a front that relays to one of the devstack's
// tunnel servers until it is killed. Then, as after a server process dies, its port refuses
// and every connection it carried is reset.
class TunnelFront {
 public:
  explicit TunnelFront(int target) : target_(target) {
    listen_ = listenOnLoopback(&port_);
    if (listen_ >= 0) accepter_ = std::thread([this] { acceptLoop(); });
  }
  ~TunnelFront() {
    kill();
    for (auto& t : relays_) t.join();
  }
  int port() const { return port_; }

  void kill() {
    if (killed_.exchange(true)) return;
    if (listen_ >= 0) {
      ::shutdown(listen_, SHUT_RDWR);
      accepter_.join();
      ::close(listen_);
    }
    std::lock_guard lk(mu_);
    for (int fd : live_) {
      linger abort{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      ::shutdown(fd, SHUT_RDWR);
    }
  }

 private:
  void acceptLoop() {
    for (;;) {
      int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (killed_ || errno != EINTR) return;
        continue;
      }
      int server = connectLoopback(target_);
      if (server < 0) {
        ::close(client);
        continue;
      }
      std::lock_guard lk(mu_);
      live_.insert(client);
      live_.insert(server);
      relays_.emplace_back([this, client, server] { relay(client, server); });
    }
  }

  void relay(int a, int b) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[16384];
    for (bool open = true; open;) {
      if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
      for (int i = 0; i < 2 && open; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        open = n > 0 && sendAll(p[1 - i].fd, buf, size_t(n));
      }
    }
    std::lock_guard lk(mu_);
    live_.erase(a);
    live_.erase(b);
    ::close(a);
    ::close(b);
  }

  int target_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> killed_{false};
  std::thread accepter_;
  std::mutex mu_;
  std::set<int> live_;
  std::vector<std::thread> relays_;
};

// Every destination a program would reach directly: the site's name, looked up directly,
// leads here. Counts the connections that arrive and answers each with a small page.
class DirectObserver {
 public:
  static constexpr char kBody[] = "observer";
  DirectObserver() {
    listen_ = listenOnLoopback(&port_);
    if (listen_ >= 0) thread_ = std::thread([this] { run(); });
  }
  ~DirectObserver() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listen_);
  }
  int port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  void run() {
    for (;;) {
      int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_ || errno != EINTR) return;
        continue;
      }
      ++connections_;
      pollfd p{c, POLLIN, 0};
      char buf[4096];
      if (::poll(&p, 1, 2000) > 0) (void)::read(c, buf, sizeof buf);
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(std::strlen(kBody)) +
                           "\r\nConnection: close\r\n\r\n" + kBody;
      sendAll(c, answer.data(), answer.size());
      ::close(c);
    }
  }

  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// A program that takes its proxy from the system store each time, as a browser does: the proxy
// the store names when it is switched on, a direct connection otherwise. The site is a name
// of the test world that no bypass list covers; a direct lookup of it gives the observer.
struct Followed {
  int exit = -1;
  std::string out;
};
Followed followTheStore(const std::string& dataDir, const std::string& url, const std::string& directPin) {
  auto v = proxySettings(dataDir);
  platform::SpawnOptions o;
  o.argv = {"curl", "-sS", "--stderr", "-", "--max-time", "15", "--resolve", directPin};
  if (v.ProxyEnable == 1 && !v.ProxyServer.empty()) {
    o.argv.insert(o.argv.end(), {"-x", "http://" + v.ProxyServer});
  } else {
    o.argv.insert(o.argv.end(), {"--noproxy", "*"});
  }
  o.argv.push_back(url);
  Followed f;
  std::string error;
  auto code = platform::RunCaptured(o, 30s, &f.out, &error);
  f.exit = code.value_or(-1);
  if (!code) f.out = error;
  return f;
}

// The link with its server address turned to the front's.
std::string throughFront(const std::string& link, int frontPort) {
  size_t at = link.find('@'), query = link.find('?');
  if (at == std::string::npos || query == std::string::npos || query < at) return {};
  return link.substr(0, at + 1) + "127.0.0.1:" + std::to_string(frontPort) + link.substr(query);
}

int tunnelPort(const ConnectionWorld& w, const std::string& country) {
  for (const auto& t : w.ds.line()["tunnels"]) {
    if (t.value("country", "") != country) continue;
    std::string server = t.value("server", "");
    return std::stoi(server.substr(server.rfind(':') + 1));
  }
  return 0;
}

TEST(KillSwitchOnTheWire, NoDirectConnectionWhileBlockedNorAfterTheApplicationIsKilled) {
  ConnectionWorld w;
  ASSERT_TRUE(w.ds.ok());
  DirectObserver observer;
  ASSERT_GT(observer.port(), 0);
  const std::string site = "site.orvane.test:" + std::to_string(observer.port());
  const std::string directPin = site + ":127.0.0.1";
  const std::vector<std::string> urls = {"http://" + site + "/", "https://" + site + "/"};

  TunnelFront front(tunnelPort(w, "nl"));
  ASSERT_GT(front.port(), 0);
  const std::string link = throughFront(w.accessLink("kill.switch@example.test", "nl"), front.port());
  ASSERT_EQ(link.rfind("vless://", 0), 0u) << link;

  AppProcess app(w.env(w.directWorks()));
  ASSERT_TRUE(app.ok());
  const std::string dataDir = app.dataDir();
  // The user's own settings go direct; restoring them is what would let traffic out.
  platform::InternetSettingsValues direct;
  direct.ProxyOverride = "<local>";
  std::string error;
  ASSERT_TRUE(platform::WriteInternetSettings(dataDir, direct, &error)) << error;

  // Before any connect the program goes direct, and the observer sees it: it is listening
  // where a direct connection would land.
  Followed seen = followTheStore(dataDir, urls[0], directPin);
  EXPECT_EQ(seen.exit, 0) << seen.out;
  EXPECT_EQ(seen.out, DirectObserver::kBody);
  ASSERT_EQ(observer.connections(), 1);

  app.bridge("setBool", Json::array({"killSwitch", true}));
  app.bridge("vpnStart", Json::array({link}));
  Json s;
  ASSERT_TRUE(within(40s, [&] { return (s = app.bridge("vpnState")).value("state", "") == "on"; }))
      << s.dump() << app.logText();
  // Connected, the site is reached through the tunnel (its server dials the test world's names
  // on loopback, so the observer sees that connection too).
  seen = followTheStore(dataDir, urls[0], directPin);
  EXPECT_EQ(seen.out, DirectObserver::kBody);

  front.kill();
  int baseline = observer.connections();

  // The tunnel server is gone while the core still runs: requests die in the core, nothing
  // comes back through its tunnel outbound, and nothing goes direct.
  std::string before = app.bridge("get", Json::array({"traffic", ""}));
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    Followed f = followTheStore(dataDir, url, directPin);
    EXPECT_EQ(f.out.find(DirectObserver::kBody), std::string::npos) << f.out;
  }
  std::string after = app.bridge("get", Json::array({"traffic", ""}));
  ASSERT_FALSE(before.empty());
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.substr(0, after.find(',')), before.substr(0, before.find(','))) << before << " → " << after;
  EXPECT_EQ(observer.connections(), baseline);

  // The page reconnects with the stored link; the server is unreachable while the internet
  // works, and the kill switch holds our dead local port.
  app.bridge("vpnReapply");
  ASSERT_TRUE(within(40s, [&] { return (s = app.bridge("vpnState")).value("state", "") == "blocked"; }))
      << s.dump() << app.logText();
  EXPECT_EQ(s.value("error", ""), "server_unreachable");
  EXPECT_EQ(app.bridge("get", Json::array({"traffic", ""})), "") << "no core, so no outbound at all";

  auto blockedAt = [&](const std::string& when) {
    SCOPED_TRACE(when);
    auto held = proxySettings(dataDir);
    EXPECT_EQ(held.ProxyEnable, 1u);
    EXPECT_EQ(held.ProxyServer, "127.0.0.1:10809");
    for (const auto& url : urls) {
      SCOPED_TRACE(url);
      Followed f = followTheStore(dataDir, url, directPin);
      EXPECT_EQ(f.exit, 7) << "the request fails at the local port: " << f.out;
      EXPECT_NE(f.out.find("port 10809"), std::string::npos) << f.out;
    }
    EXPECT_EQ(observer.connections(), baseline);
  };
  blockedAt("blocked");

  // The application is killed outright. Its guard acts once it has noticed; with the kill
  // switch on, the settings stay on the dead port and the backup waits for the next start.
  auto logged = [&] {
    std::string log = ReadWholeFile(dataDir + "/orvane.log");
    return log.find(kGuardKeptBlockLine) != std::string::npos ||
           log.find("guard: прокси восстановлен") != std::string::npos;
  };
  int status = app.kill();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ASSERT_TRUE(within(20s, logged)) << ReadWholeFile(dataDir + "/orvane.log");
  blockedAt("after kill -9");
  EXPECT_NE(ReadWholeFile(dataDir + "/orvane.log").find(kGuardKeptBlockLine), std::string::npos);
  EXPECT_NE(ReadWholeFile(dataDir + "/state.json").find("proxyBackup"), std::string::npos);
}

}  // namespace
}  // namespace orvane::testing
