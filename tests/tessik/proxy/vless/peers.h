// Peers for the tunnel tests and benchmarks: a TCP echo, a UDP echo, a SOCKS5 CONNECT for raw
// clients, and random payloads. Test code only; loopback only.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "tessik/proxy/udp_associate/socks5_udp_client.h"

namespace tessik::testing {

using asio::ip::tcp;

inline std::string RandomBytes(std::size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A TCP echo on 127.0.0.1 that serves one connection.
class Echo {
 public:
  Echo() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char b[16384];
      for (;;) {
        ssize_t n = ::recv(c, b, sizeof b, 0);
        if (n <= 0) break;
        if (::send(c, b, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
      }
      ::close(c);
    });
  }
  ~Echo() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Connects through the SOCKS listener to host:port (an IPv4 literal or a name); throws when the
// listener refuses (a test fails with the reply, a benchmark reports it).
inline void SocksConnect(tcp::socket& s, std::uint16_t socksPort, const std::string& host, std::uint16_t port) {
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), socksPort));
  asio::write(s, asio::buffer(Bytes{0x05, 0x01, 0x00}));
  Bytes choice(2);
  asio::read(s, asio::buffer(choice));
  Bytes req{0x05, 0x01, 0x00};
  Bytes addr = SocksAddress(host, port);
  req.insert(req.end(), addr.begin(), addr.end());
  asio::write(s, asio::buffer(req));
  Bytes reply(10);
  asio::read(s, asio::buffer(reply));
  if (reply[1] != 0x00) throw std::runtime_error("SOCKS5 CONNECT refused with reply " + std::to_string(reply[1]));
}

// A UDP echo on 127.0.0.1 answering "reply:" + what it got.
class UdpEcho {
 public:
  UdpEcho() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      char b[2048];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        sockaddr_in from{};
        socklen_t fl = sizeof(from);
        ssize_t n = ::recvfrom(fd_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < 0) continue;
        std::string answer = "reply:" + std::string(b, static_cast<std::size_t>(n));
        ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~UdpEcho() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
}  // namespace tessik::testing
