// A tunnel server that fails on purpose, for the fault tests: the devstack's REALITY server on
// loopback, carrying VLESS whose request's destination port picks what the server does, behind a
// TCP front that can reset first flights or cut every live connection the way a server that is
// killed does. The request may ask for the Vision flow (the body is then framed by the devstack's
// server side) and may be UDP as XUDP (the first frame's destination port picks the fault). A few
// Vision peers that break the flow are picked by the destination's name. Test code only; nothing
// is dialled off loopback.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/encoding.h"
#include "crypto/random.h"
#include "crypto/x25519.h"
#include "reality_server.h"
#include "vision_server.h"
#include "vless_server.h"

namespace tessik::testing {

// What the server does after it has read the request header, by the request's destination port.
enum FaultPort : std::uint16_t {
  kEchoPort = 1001,        // answers the header, then echoes until the client ends
  kSilentPort = 1002,      // reads on, never answers
  kBadVersionPort = 1003,  // answers version 1 and bytes that are no header, then reads on
  kStreamPort = 1004,      // answers the header, then sends bytes until the connection breaks
};
// Any other port is served as the devstack's tunnel servers serve it (a loopback target).

// Vision peers that break the flow, by the destination's name (they relay to 127.0.0.1 at the
// destination's port). Each answers the header properly and unpads what the client sends.
inline constexpr char kPaddedHost[] = "padded.fault.test";  // frames every write with command 0, never ends padding
inline constexpr char kDeafHost[] = "deaf.fault.test";      // as padded, and keeps reading the TLS layer after the
                                                            // client's command 2
inline constexpr char kEmptyHost[] = "empty.fault.test";    // sends frames of padding alone, forever
inline constexpr char kOddHost[] = "odd.fault.test";        // ends padding with an unknown command, then echoes unframed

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

  // Bytes already read off a stream, given back before the stream's own.
  class Replay final : public devstack::ByteStream {
   public:
    Replay(devstack::ByteStream& inner, std::vector<std::uint8_t> first, bool leaves = true)
        : inner_(inner), first_(std::move(first)), leaves_(leaves) {}
    long Read(std::uint8_t* out, std::size_t n) override {
      if (at_ < first_.size()) {
        std::size_t take = std::min(n, first_.size() - at_);
        std::memcpy(out, first_.data() + at_, take);
        at_ += take;
        return long(take);
      }
      return inner_.Read(out, n);
    }
    bool WriteAll(const std::uint8_t* d, std::size_t n) override { return inner_.WriteAll(d, n); }
    void CloseWrite() override { inner_.CloseWrite(); }
    void Close() override { inner_.Close(); }
    // A peer that does not leave the layer keeps reading and writing records.
    std::vector<std::uint8_t> LeaveReads() override { return leaves_ ? inner_.LeaveReads() : std::vector<std::uint8_t>{}; }
    void LeaveWrites() override {
      if (leaves_) inner_.LeaveWrites();
    }

   private:
    devstack::ByteStream& inner_;
    std::vector<std::uint8_t> first_;
    std::size_t at_ = 0;
    bool leaves_;
  };

  // Reads until the request header is whole; false when the stream ends first or it is no header.
  static bool ReadRequest(devstack::ByteStream& s, std::vector<std::uint8_t>& in, devstack::VlessRequest& req) {
    std::uint8_t b[16384];
    for (;;) {
      auto parsed = devstack::ParseVlessRequest(in, req);
      if (parsed == devstack::VlessParse::Ok) return true;
      long n = parsed == devstack::VlessParse::Bad ? -1 : s.Read(b, sizeof b);
      if (n <= 0) return false;
      in.insert(in.end(), b, b + n);
    }
  }

  // The destination port of the first XUDP frame in `body` (unframed first when the flow is on);
  // none while it is not whole.
  static std::optional<std::uint16_t> XudpPort(const std::vector<std::uint8_t>& body, const devstack::VlessRequest& req) {
    std::vector<std::uint8_t> plain = body;
    if (req.flow == devstack::kVisionFlow) {
      struct Bytes final : devstack::ByteStream {
        std::vector<std::uint8_t> b;
        bool done = false;
        long Read(std::uint8_t* out, std::size_t n) override {
          if (done) return 0;
          done = true;
          std::memcpy(out, b.data(), std::min(n, b.size()));
          return long(std::min(n, b.size()));
        }
        bool WriteAll(const std::uint8_t*, std::size_t) override { return false; }
        void CloseWrite() override {}
        void Close() override {}
      } raw;
      raw.b = body;
      devstack::VisionServerStream unpad(raw, req.user, {}, nullptr);
      plain.clear();
      std::uint8_t b[16384];
      for (long n; (n = unpad.Read(b, sizeof b)) > 0;) plain.insert(plain.end(), b, b + n);
    }
    // Length, session id, status, option, network, port.
    if (plain.size() < 9 || plain[4] != 1 || plain[6] != 2) return std::nullopt;
    return std::uint16_t(plain[7] << 8 | plain[8]);
  }

  // One XUDP frame from the session's destination carrying `n` bytes.
  static std::vector<std::uint8_t> XudpReply(std::uint16_t port, std::size_t n) {
    std::vector<std::uint8_t> f = {0, 12, 0, 0, 2, 1, 2, std::uint8_t(port >> 8), std::uint8_t(port), 1, 127, 0, 0, 1,
                                   std::uint8_t(n >> 8), std::uint8_t(n)};
    f.resize(f.size() + n, 0x5a);
    return f;
  }

  // One padding frame of the flow's format: the user id first in a direction's first frame.
  static std::vector<std::uint8_t> Frame(const std::array<std::uint8_t, 16>* user, std::uint8_t command,
                                         std::span<const std::uint8_t> content, std::size_t padding) {
    std::vector<std::uint8_t> f;
    if (user) f.assign(user->begin(), user->end());
    f.insert(f.end(), {command, std::uint8_t(content.size() >> 8), std::uint8_t(content.size()),
                       std::uint8_t(padding >> 8), std::uint8_t(padding)});
    f.insert(f.end(), content.begin(), content.end());
    f.resize(f.size() + padding, 0);
    return f;
  }

  // The Vision peers that break the flow (see the host names above).
  static void ServeBrokenVision(devstack::ByteStream& s, const devstack::VlessRequest& req,
                                std::vector<std::uint8_t> rest) {
    static const std::uint8_t kHeader[2] = {0, 0};
    const bool deaf = req.host == kDeafHost;
    Replay body(s, std::move(rest), !deaf);
    devstack::VisionServerStream vision(body, req.user, {}, nullptr);
    bool userSent = false;
    // Every write framed with command 0, in pieces that fit one of the client's buffers.
    auto padded = [&](const std::uint8_t* d, std::size_t n) {
      std::vector<std::uint8_t> out;
      for (std::size_t at = 0; at < n || (n == 0 && at == 0); at += 4000) {
        auto f = Frame(userSent ? nullptr : &req.user, 0, std::span(d + at, std::min<std::size_t>(4000, n - at)),
                       orvane::crypto::RandomBelow(256));
        userSent = true;
        out.insert(out.end(), f.begin(), f.end());
        if (n == 0) break;
      }
      return s.WriteAll(out.data(), out.size());
    };
    std::uint8_t b[16384];
    if (!s.WriteAll(kHeader, 2)) return s.Close();
    if (req.host == kEmptyHost) {
      std::atomic<bool> over{false};
      std::thread reads([&] {
        while (vision.Read(b, sizeof b) > 0) {
        }
        over = true;
      });
      while (!over && padded(nullptr, 0)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      s.Close();
      reads.join();
      return;
    }
    if (req.host == kOddHost) {
      static const std::uint8_t kHi[] = {'h', 'i'};
      auto f = Frame(&req.user, 9, kHi, 7);
      f.insert(f.end(), {'t', 'h', 'e', 'r', 'e'});
      if (!s.WriteAll(f.data(), f.size())) return s.Close();
      for (long n; (n = vision.Read(b, sizeof b)) > 0;)
        if (!s.WriteAll(b, std::size_t(n))) break;
      return s.Close();
    }
    // Padded and deaf: a relay to the destination, the downlink padded for good.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(req.port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return s.Close();
    }
    std::thread down([&] {
      std::uint8_t d[16384];
      for (ssize_t n; (n = ::recv(fd, d, sizeof d, 0)) > 0;)
        if (!padded(d, std::size_t(n))) break;
      s.Close();
    });
    for (long n; (n = vision.Read(b, sizeof b)) > 0;)
      if (::send(fd, b, std::size_t(n), MSG_NOSIGNAL) != n) break;
    ::shutdown(fd, SHUT_RDWR);
    s.Close();
    down.join();
    ::close(fd);
  }

  static void Serve(devstack::ByteStream& s) {
    std::vector<std::uint8_t> in;
    devstack::VlessRequest req;
    if (!ReadRequest(s, in, req)) return s.Close();
    const bool vision = req.flow == devstack::kVisionFlow;
    std::uint16_t fault = req.port;
    if (req.command == 3) {
      std::optional<std::uint16_t> port;
      std::uint8_t b[16384];
      while (!(port = XudpPort({in.begin() + long(req.length), in.end()}, req))) {
        long n = s.Read(b, sizeof b);
        if (n <= 0) return s.Close();
        in.insert(in.end(), b, b + n);
      }
      fault = *port;
    }
    if (vision && req.command == 1 && req.host.ends_with(".fault.test"))
      return ServeBrokenVision(s, req, {in.begin() + long(req.length), in.end()});
    if (fault < kEchoPort || fault > kStreamPort) {
      Replay all(s, std::move(in));
      devstack::VlessServerOptions o;
      o.userAllowed = [](const std::array<std::uint8_t, 16>&) { return true; };
      return devstack::ServeVless(all, o);
    }
    Replay rest(s, {in.begin() + long(req.length), in.end()});
    std::optional<devstack::VisionServerStream> framed;
    if (vision) framed.emplace(rest, req.user, std::vector<std::uint8_t>{}, nullptr);
    devstack::ByteStream& body = framed ? static_cast<devstack::ByteStream&>(*framed) : rest;
    static const std::uint8_t kHeader[2] = {0, 0};
    std::uint8_t b[16384];
    auto readOn = [&] {
      while (body.Read(b, sizeof b) > 0) {
      }
    };
    switch (fault) {
      case kEchoPort: {
        if (!s.WriteAll(kHeader, 2)) break;
        for (long n; (n = body.Read(b, sizeof b)) > 0;)
          if (!body.WriteAll(b, std::size_t(n))) break;
        body.CloseWrite();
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
        if (req.command == 3) {
          // Paced: datagrams at full speed would only be dropped on the way to the client.
          const auto f = XudpReply(kStreamPort, 1000);
          while (body.WriteAll(f.data(), f.size())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          break;
        }
        std::fill(std::begin(b), std::end(b), 0x5a);
        while (body.WriteAll(b, sizeof b)) {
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
