// What the connection tests share: one devstack, the dev settings that point the program at it,
// links to its placeholder tunnel servers, ports that refuse or stay held, and waiting on the
// executable's connection state.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/internet_settings.h"
#include "support/app_process.h"
#include "support/devstack_process.h"
#include "support/failing_peers.h"
#include "support/https_fetch.h"

namespace orvane::testing {

class ConnectionWorld {
 public:
  DevstackProcess ds;
  // Takes the connection, reads the first bytes and hangs up: a server that is not a tunnel.
  FailingPeer notATunnel{PeerKind::kCloseAfterRequest};

  std::string notATunnelAddress() const { return "127.0.0.1:" + std::to_string(notATunnel.port()); }

  std::string url(const std::string& host, const std::string& path) const {
    return "https://" + host + ":" + std::to_string(ds.port()) + path;
  }
  // The direct-path pages in the three shapes the diagnosis tells apart.
  std::vector<std::string> directWorks() const {
    return {url("check.orvane.test", "/generate_204"), url("check2.orvane.test", "/generate_204"),
            url("home.orvane.test", "/")};
  }
  std::vector<std::string> onlyHomeWorks() const {
    return {dead("/generate_204"), dead("/generate_204"), url("home.orvane.test", "/")};
  }
  std::vector<std::string> nothingWorks() const { return {dead("/generate_204"), dead("/generate_204"), dead("/")}; }

  // The dev settings as "NAME=value" items (for a child) or to set in this process.
  std::vector<std::string> env(const std::vector<std::string>& direct) const {
    std::string port = std::to_string(ds.port());
    std::string check = "check.orvane.test:" + port, check2 = "check2.orvane.test:" + port;
    std::string urls;
    for (const auto& u : direct) urls += (urls.empty() ? "" : ",") + u;
    return {"ORVANE_DEV_SERVICE_ORIGIN=" + ds.origin(),
            "ORVANE_DEV_EXTRA_CA_FILE=" + ds.caFile(),
            "ORVANE_DEV_RESOLVE=" + ds.resolve(),
            "ORVANE_DEV_CHECK_HOSTS=" + check + "," + check2 + "," + check + "," + check,
            "ORVANE_DEV_TRACE_HOST=" + check,
            "ORVANE_DEV_IP_ECHO_HOST=ip.orvane.test:" + port,
            "ORVANE_DEV_DIRECT_CHECK_URLS=" + urls,
            "ORVANE_DEV_AWG_PORT=" + std::to_string(ds.awgPort())};
  }

  // A service call as the user's web account or the test makes it.
  Fetched call(const std::string& method, const std::string& path, const nlohmann::json& body,
               const std::string& cookie = {}) const {
    return fetch(method, ds.origin() + path, body.is_null() ? std::string() : body.dump(),
                 trusting(ds.caFile(), ds.resolve(), cookie));
  }
  // Signs a new user up, registers a device and returns its access link for the country: a link
  // to the devstack's tunnel server that lets this device in.
  std::string accessLink(const std::string& email, const std::string& country) const {
    auto reg = call("POST", "/api/user/register",
                    {{"email", email}, {"password", "correct-horse"}, {"passwordRepeat", "correct-horse"},
                     {"selectedPlan", "m1"}, {"selectedDevices", 1}});
    std::string sc = reg.header("Set-Cookie");
    std::string cookie = sc.substr(0, sc.find(';'));
    auto dev = call("POST", "/api/user/devices", {{"name", "Windows PC"}, {"platform", "windows"}}, cookie);
    std::string id = nlohmann::json::parse(dev.body, nullptr, false)["device"].value("id", std::string());
    auto cfg = call("GET", "/api/user/devices/" + id + "/config/country/" + country, nullptr, cookie);
    return nlohmann::json::parse(cfg.body, nullptr, false).value("link", std::string());
  }
  // Lets the user's devices through the tunnel servers, or stops carrying them.
  bool letThrough(const std::string& email, bool active) const {
    return call("POST", "/__devstack/users", {{"email", email}, {"active", active}}).status == 200;
  }

  // A well-formed link to a server that is reachable but not a tunnel.
  std::string placeholderLink() const {
    const auto& t = ds.line()["tunnels"][0];
    return "vless://0b9f3c9e-5d4a-4d3e-9c1a-2f6b7e8d9a01@" + notATunnelAddress() +
           "?type=tcp&security=reality&encryption=none&sni=www.orvane.test&fp=chrome&pbk=" +
           t.value("publicKey", std::string()) + "&sid=01ab&flow=zelt-mork-vision#test";
  }
  // A link whose server port refuses connections.
  std::string closedLink() const {
    return "vless://0b9f3c9e-5d4a-4d3e-9c1a-2f6b7e8d9a01@127.0.0.1:" + std::to_string(closedPort()) +
           "?security=reality&sni=www.orvane.test&pbk=AAAA";
  }

  // A loopback port that nothing listens on (bound, then released).
  static int closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
  }

 private:
  // A page on a port that refuses, as a blocked network looks from here.
  static std::string dead(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(closedPort()) + path;
  }
};

// Holds a loopback port the way another program would.
class HeldPort {
 public:
  explicit HeldPort(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Connections of an earlier core on this port may linger in TIME_WAIT; a live listener
    // still refuses this bind.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
  }
  ~HeldPort() { release(); }
  bool ok() const { return ok_; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// One world for all the tests of an executable, started at first use.
ConnectionWorld& sharedConnectionWorld();

// Polls `pred` every 50 ms until it holds; false when it still does not after `limit`.
template <typename Pred>
bool within(std::chrono::milliseconds limit, Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

// The state a connect attempt ends in (the attempt's own "connecting" and the "off" before its
// task starts are passed over); the last status read when `limit` runs out first.
nlohmann::json settle(AppProcess& app, std::chrono::milliseconds limit);

// The system proxy settings stored in a data folder.
inline platform::InternetSettingsValues proxySettings(const std::string& dataDir) {
  platform::InternetSettingsValues v;
  platform::ReadInternetSettings(dataDir, &v);
  return v;
}

}  // namespace orvane::testing
