// A tunnel server that fails on purpose, for the fault tests: the devstack's REALITY server on
// loopback, carrying VLESS whose request's destination port picks what the server does, behind a
// TCP front that can reset first flights or cut every live connection the way a server that is
// killed does. Test code only; nothing is dialled.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/encoding.h"
#include "crypto/x25519.h"
#include "reality_server.h"
#include "vless_server.h"

namespace tessik::testing {

// What the server does after it has read the request header, by the request's destination port.
enum FaultPort : std::uint16_t {
  kEchoPort = 1001,        // answers the header, then echoes until the client ends
  kSilentPort = 1002,      // reads on, never answers
  kBadVersionPort = 1003,  // answers version 1 and bytes that are no header, then reads on
  kStreamPort = 1004,      // answers the header, then sends bytes until the connection breaks
};

class FaultPeer {
 public:
  static constexpr char kServerName[] = "www.orvane.test";
  static constexpr std::array<std::uint8_t, 8> kShortId{0x0f, 0xa1, 0x7e, 0x55, 0, 0, 0, 0};

  FaultPeer() {
    devstack::RealityServerOptions o;
    o.privateKey = key_.privateKey;
    o.shortIds = {kShortId};
    o.certificateName = kServerName;
    o.serve = [](devstack::ByteStream& s) { Serve(s); };
    std::string err;
    if (!server_.start(std::move(o), 0, err)) std::abort();

    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 256) != 0) std::abort();
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] { AcceptLoop(); });
  }

  ~FaultPeer() {
    stopping_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    accepter_.join();
    ::close(listen_);
    std::vector<std::thread> relays;
    {
      std::lock_guard lock(mu_);
      relays.swap(relays_);
    }
    for (auto& t : relays) t.join();
    server_.stop();
  }

  std::uint16_t port() const { return port_; }

  // The client's REALITY settings for this server.
  std::string RealitySettings() const {
    std::string pub = orvane::crypto::Base64UrlEncode(key_.publicKey);
    while (!pub.empty() && pub.back() == '=') pub.pop_back();
    return R"({"serverName": ")" + std::string(kServerName) + R"(", "fingerprint": "chrome", "publicKey": ")" + pub +
           R"(", "shortId": ")" + orvane::crypto::HexEncode(std::span(kShortId.data(), 4)) + R"(", "spiderX": "/"})";
  }

  // While set, every new connection has its first flight read and is then reset.
  void ResetHellos(bool on) { resetHellos_ = on; }
  // Resets every connection in flight at once, as the kernel does for a killed server's sockets
  // that hold unread bytes.
  void KillConnections() { ++killed_; }
  // Connections that reached the TLS server (those the front reset do not).
  int Handshakes() const { return server_.accepted(); }

 private:
  static sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  static void Reset(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
  }

  static void Serve(devstack::ByteStream& s) {
    std::vector<std::uint8_t> in;
    devstack::VlessRequest req;
    std::uint8_t b[16384];
    for (;;) {
      auto parsed = devstack::ParseVlessRequest(in, req);
      if (parsed == devstack::VlessParse::Ok) break;
      long n = parsed == devstack::VlessParse::Bad ? -1 : s.Read(b, sizeof b);
      if (n <= 0) {
        s.Close();
        return;
      }
      in.insert(in.end(), b, b + n);
    }
    in.erase(in.begin(), in.begin() + long(req.length));
    static const std::uint8_t kHeader[2] = {0, 0};
    auto readOn = [&] {
      while (s.Read(b, sizeof b) > 0) {
      }
    };
    switch (req.port) {
      case kEchoPort: {
        if (!s.WriteAll(kHeader, 2) || (!in.empty() && !s.WriteAll(in.data(), in.size()))) break;
        for (long n; (n = s.Read(b, sizeof b)) > 0;)
          if (!s.WriteAll(b, std::size_t(n))) break;
        s.CloseWrite();
        break;
      }
      case kSilentPort:
        readOn();
        break;
      case kBadVersionPort: {
        static const std::uint8_t kGarbage[] = {1, 0, 'n', 'o', 't', ' ', 'a', ' ', 'h', 'e', 'a', 'd', 'e', 'r'};
        if (s.WriteAll(kGarbage, sizeof kGarbage)) readOn();
        break;
      }
      case kStreamPort: {
        if (!s.WriteAll(kHeader, 2)) break;
        std::fill(std::begin(b), std::end(b), 0x5a);
        while (s.WriteAll(b, sizeof b)) {
        }
        break;
      }
      default:
        break;
    }
    s.Close();
  }

  void AcceptLoop() {
    for (;;) {
      int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (stopping_) {
        if (c >= 0) ::close(c);
        return;
      }
      if (c < 0) continue;
      std::lock_guard lock(mu_);
      relays_.emplace_back([this, c] { Relay(c); });
    }
  }

  void Relay(int client) {
    if (resetHellos_) {
      std::uint8_t b[4096];
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 5000) > 0) (void)::recv(client, b, sizeof b, 0);
      Reset(client);
      return;
    }
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(server_.port());
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(up);
      Reset(client);
      return;
    }
    const int generation = killed_;
    int fds[2] = {client, up};
    bool open[2] = {true, true};  // reading from fds[i] still goes on
    std::uint8_t b[16384];
    while ((open[0] || open[1]) && !stopping_) {
      if (killed_ != generation) {
        Reset(client);
        Reset(up);
        return;
      }
      pollfd p[2] = {{open[0] ? fds[0] : -1, POLLIN, 0}, {open[1] ? fds[1] : -1, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!open[i] || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(fds[i], b, sizeof b, 0);
        if (n <= 0) {
          open[i] = false;
          ::shutdown(fds[1 - i], SHUT_WR);
          continue;
        }
        for (ssize_t off = 0; off < n;) {
          ssize_t w = ::send(fds[1 - i], b + off, std::size_t(n - off), MSG_NOSIGNAL);
          if (w <= 0) {
            open[0] = open[1] = false;
            break;
          }
          off += w;
        }
      }
    }
    ::close(client);
    ::close(up);
  }

  orvane::crypto::X25519KeyPair key_ = orvane::crypto::X25519Generate();
  devstack::RealityServer server_;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false}, resetHellos_{false};
  std::atomic<int> killed_{0};
  std::thread accepter_;
  std::mutex mu_;
  std::vector<std::thread> relays_;
};

}  // namespace tessik::testing
