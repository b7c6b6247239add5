#include "socks.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

extern "C" {
#include "lwip/sockets.h"
}

namespace ovawg {
namespace {

bool ReadFull(int fd, std::uint8_t* p, std::size_t n) {
  while (n) {
    const ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r, n -= std::size_t(r);
  }
  return true;
}

bool WriteFull(int fd, const std::uint8_t* p, std::size_t n) {
  while (n) {
    const ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r, n -= std::size_t(r);
  }
  return true;
}

bool TunnelWriteFull(int s, const std::uint8_t* p, std::size_t n) {
  while (n) {
    const ssize_t r = lwip_send(s, p, n, 0);
    if (r <= 0) return false;
    p += r, n -= std::size_t(r);
  }
  return true;
}

void Reply(int fd, std::uint8_t code) {
  const std::uint8_t r[10] = {5, code, 0, 1, 0, 0, 0, 0, 0, 0};
  WriteFull(fd, r, sizeof r);
}

// RFC 1928 reply codes for a failed connect through the stack.
std::uint8_t CodeFor(int err) {
  switch (err) {
    case ECONNREFUSED: return 5;
    case ENETUNREACH: return 3;
    case EHOSTUNREACH: return 4;
    case ETIMEDOUT: return 4;
    default: return 1;
  }
}

void Relay(int client, int remote) {
  std::thread up([client, remote] {
    std::uint8_t buf[16384];
    for (;;) {
      const ssize_t n = recv(client, buf, sizeof buf, 0);
      if (n <= 0 || !TunnelWriteFull(remote, buf, std::size_t(n))) break;
    }
    lwip_shutdown(remote, SHUT_WR);
  });
  std::uint8_t buf[16384];
  for (;;) {
    const ssize_t n = lwip_recv(remote, buf, sizeof buf, 0);
    if (n <= 0 || !WriteFull(client, buf, std::size_t(n))) break;
  }
  shutdown(client, SHUT_WR);
  up.join();
}

void Serve(int client) {
  std::uint8_t h[262];
  if (!ReadFull(client, h, 2) || h[0] != 5 || h[1] == 0 || !ReadFull(client, h + 2, h[1])) return;
  if (!std::memchr(h + 2, 0, h[1])) {
    const std::uint8_t no[2] = {5, 0xff};
    WriteFull(client, no, 2);
    return;
  }
  const std::uint8_t ok[2] = {5, 0};
  if (!WriteFull(client, ok, 2) || !ReadFull(client, h, 4) || h[0] != 5) return;
  const std::uint8_t cmd = h[1], atyp = h[3];
  sockaddr_in to{};
  to.sin_family = AF_INET;
  if (atyp == 1) {
    if (!ReadFull(client, h, 6)) return;
    std::memcpy(&to.sin_addr.s_addr, h, 4);
    std::memcpy(&to.sin_port, h + 4, 2);
  } else if (atyp == 3) {
    // Names need a resolver inside the tunnel, which the configuration does not name yet.
    if (!ReadFull(client, h, 1) || !ReadFull(client, h + 1, std::size_t(h[0]) + 2)) return;
    return Reply(client, 8);
  } else if (atyp == 4) {
    if (!ReadFull(client, h, 18)) return;
    return Reply(client, 8);
  } else {
    return Reply(client, 8);
  }
  if (cmd != 1) return Reply(client, 7);
  const int remote = lwip_socket(AF_INET, SOCK_STREAM, 0);
  if (remote < 0) return Reply(client, 1);
  if (lwip_connect(remote, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    const int err = errno;
    lwip_close(remote);
    return Reply(client, CodeFor(err));
  }
  Reply(client, 0);
  Relay(client, remote);
  lwip_close(remote);
}

}  // namespace

int ListenSocks(std::uint32_t addr, std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = addr;
  a.sin_port = htons(port);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) {
    std::fprintf(stderr, "ovawg: listen: %s\n", std::strerror(errno));
    return -1;
  }
  return fd;
}

void ServeSocks(int listener) {
  for (;;) {
    const int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    const int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread([c] {
      Serve(c);
      close(c);
    }).detach();
  }
}

}  // namespace ovawg
