// CONNECT-only loopback proxy for tests.
#include "support/connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace orvane::testing {

ConnectProxy::ConnectProxy() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listenFd_, 16);
  // Bound to port 0, the socket gets a free port from the system, read back here. The thread
  // starts only after port_ is set.
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { run(); });
}

ConnectProxy::~ConnectProxy() {
  stop_ = true;
  // Joined before the listener is closed, so run() never polls a closed descriptor. Its 100 ms
  // poll limit bounds how late it sees stop_.
  thread_.join();
  ::close(listenFd_);
}

void ConnectProxy::run() {
  std::vector<std::thread> conns;
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) conns.emplace_back([this, fd] { serve(fd); });
  }
  // The connection threads use this object, so they must end before run() does.
  for (auto& t : conns) t.join();
}

void ConnectProxy::serve(int fd) {
  // The head is read byte by byte so that nothing after the blank line is swallowed: those bytes
  // belong to the tunnel.
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192 && ::read(fd, &c, 1) == 1) head += c;
  int up = -1;
  if (head.rfind("CONNECT ", 0) == 0) {
    // "CONNECT a.test:8443 HTTP/1.1" gives "a.test:8443", of which only the port 8443 is used.
    std::string target = head.substr(8, head.find(' ', 8) - 8);
    int port = std::atoi(target.substr(target.rfind(':') + 1).c_str());
    up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(up);
      up = -1;
    }
  }
  if (up < 0) {
    const char bad[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!::write(fd, bad, sizeof bad - 1);
    ::close(fd);
    return;
  }
  // Counted before the answer is sent, so a client that has the 200 finds its tunnel in the count.
  ++tunnels_;
  const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
  (void)!::write(fd, ok, sizeof ok - 1);
  pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
  char buf[16384];
  bool open = true;
  while (open && !stop_) {
    if (::poll(p, 2, 100) <= 0) continue;
    for (int i = 0; i < 2 && open; ++i) {
      // A hang-up or error is read as well, since the read then returns 0 or -1 and ends the
      // tunnel.
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      // p[1 - i] is the opposite side. An end or a short write on either side closes both.
      if (n <= 0 || ::write(p[1 - i].fd, buf, static_cast<size_t>(n)) != n) open = false;
    }
  }
  ::close(up);
  ::close(fd);
}

}  // namespace orvane::testing
