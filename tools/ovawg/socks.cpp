#include "socks.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include "lwip/sockets.h"
}

#include "resolve.h"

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

void Reply(int fd, std::uint8_t code, const sockaddr_in* bound = nullptr) {
  std::uint8_t r[10] = {5, code, 0, 1, 0, 0, 0, 0, 0, 0};
  if (bound) {
    std::memcpy(r + 4, &bound->sin_addr.s_addr, 4);
    std::memcpy(r + 8, &bound->sin_port, 2);
  }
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

// One UDP association: a loopback socket for the client's datagrams and one UDP socket of the
// stack toward the tunnel; it lives as long as the client's TCP connection. IPv4 destinations
// and names (resolved inside the tunnel); fragments are dropped.
void Associate(int client) {
  const int relay = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in here{};
  here.sin_family = AF_INET;
  here.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t hl = sizeof here;
  const int tun = lwip_socket(AF_INET, SOCK_DGRAM, 0);
  if (relay < 0 || tun < 0 || bind(relay, reinterpret_cast<sockaddr*>(&here), sizeof here) != 0 ||
      getsockname(relay, reinterpret_cast<sockaddr*>(&here), &hl) != 0) {
    if (relay >= 0) close(relay);
    if (tun >= 0) lwip_close(tun);
    return Reply(client, 1);
  }
  timeval tick{0, 200000};
  lwip_setsockopt(tun, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
  Reply(client, 0, &here);

  std::mutex mu;
  sockaddr_in peer{};  // the client's UDP address: the first sender on loopback
  bool knowsPeer = false;
  std::atomic<bool> stop{false};
  std::thread down([&] {
    std::vector<std::uint8_t> buf(65536);
    while (!stop) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      const ssize_t n = lwip_recvfrom(tun, buf.data() + 10, buf.size() - 10, 0,
                                      reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 0 || from.sin_family != AF_INET) continue;
      buf[0] = buf[1] = buf[2] = 0, buf[3] = 1;
      std::memcpy(&buf[4], &from.sin_addr.s_addr, 4);
      std::memcpy(&buf[8], &from.sin_port, 2);
      std::lock_guard lock(mu);
      if (knowsPeer)
        sendto(relay, buf.data(), std::size_t(n) + 10, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    }
  });
  std::vector<std::uint8_t> buf(65536);
  std::map<std::string, std::uint32_t> names;  // resolved once per association
  for (;;) {
    pollfd p[2] = {{client, POLLIN, 0}, {relay, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[0].revents && recv(client, buf.data(), buf.size(), 0) <= 0) break;
    if (!(p[1].revents & POLLIN)) continue;
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    const ssize_t n = recvfrom(relay, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 10 || from.sin_family != AF_INET || (ntohl(from.sin_addr.s_addr) >> 24) != 127) continue;
    {
      std::lock_guard lock(mu);
      if (!knowsPeer) peer = from, knowsPeer = true;
      else if (peer.sin_addr.s_addr != from.sin_addr.s_addr || peer.sin_port != from.sin_port) continue;
    }
    // RSV RSV FRAG ATYP DST.ADDR DST.PORT DATA
    if (buf[2] != 0) continue;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    std::size_t pos = 4;
    if (buf[3] == 1) {
      std::memcpy(&to.sin_addr.s_addr, &buf[4], 4);
      pos = 8;
    } else if (buf[3] == 3 && std::size_t(n) >= 5 + std::size_t(buf[4]) + 2) {
      const std::string name(reinterpret_cast<char*>(&buf[5]), buf[4]);
      auto known = names.find(name);
      if (known == names.end()) {
        auto addr = Resolve(name);
        if (!addr) continue;
        if (names.size() >= 256) names.clear();
        known = names.emplace(name, *addr).first;
      }
      to.sin_addr.s_addr = known->second;
      pos = 5 + buf[4];
    } else {
      continue;
    }
    std::memcpy(&to.sin_port, &buf[pos], 2);
    pos += 2;
    lwip_sendto(tun, buf.data() + pos, std::size_t(n) - pos, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  stop = true;
  down.join();
  lwip_close(tun);
  close(relay);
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
    if (!ReadFull(client, h, 1) || !ReadFull(client, h + 1, std::size_t(h[0]) + 2)) return;
    // An association names its destinations per datagram; its request address is only a hint.
    if (cmd == 3) return Associate(client);
    auto addr = Resolve(std::string(reinterpret_cast<char*>(h + 1), h[0]));
    if (!addr) return Reply(client, 4);
    to.sin_addr.s_addr = *addr;
    std::memcpy(&to.sin_port, h + 1 + h[0], 2);
  } else if (atyp == 4) {
    if (!ReadFull(client, h, 18)) return;
    if (cmd == 3) return Associate(client);
    return Reply(client, 8);
  } else {
    return Reply(client, 8);
  }
  if (cmd == 3) return Associate(client);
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
