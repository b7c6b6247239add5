#include "socks.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

extern "C" {
#include "lwip/api.h"
#include "lwip/netbuf.h"
#include "lwip/pbuf.h"
}

#include "net.h"
#include "relay.h"
#include "resolve.h"

namespace ovawg {
namespace {

bool ReadFull(int fd, std::uint8_t* p, std::size_t n) {
  while (n) {
    const auto r = recv(fd, reinterpret_cast<char*>(p), n, 0);
    if (r <= 0) return false;
    p += r, n -= std::size_t(r);
  }
  return true;
}

bool WriteFull(int fd, const std::uint8_t* p, std::size_t n) {
  while (n) {
    const auto r = send(fd, reinterpret_cast<const char*>(p), n, kNoSignal);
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
std::uint8_t CodeFor(err_t err) {
  switch (err) {
    case ERR_RST: return 5;  // the far side answered the SYN with a reset
    case ERR_RTE: return 3;
    case ERR_TIMEOUT:
    case ERR_ABRT: return 4;
    default: return 1;
  }
}

// One UDP association: a loopback socket for the client's datagrams and one UDP netconn of the
// stack toward the tunnel, both served by the client's thread; it lives as long as the client's
// TCP connection. IPv4 destinations and names (resolved inside the tunnel); fragments are dropped.
void Associate(int client) {
  const int relay = NewSocket(SOCK_DGRAM);
  sockaddr_in here{};
  here.sin_family = AF_INET;
  here.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t hl = sizeof here;
  TunnelConn tun(NETCONN_UDP);
  if (relay < 0 || !SetNonBlocking(relay) || !tun || netconn_bind(tun.get(), IP4_ADDR_ANY, 0) != ERR_OK ||
      bind(relay, reinterpret_cast<sockaddr*>(&here), sizeof here) != 0 ||
      getsockname(relay, reinterpret_cast<sockaddr*>(&here), &hl) != 0) {
    if (relay >= 0) CloseSocket(relay);
    return Reply(client, 1);
  }
  netconn_set_nonblocking(tun.get(), 1);
  Reply(client, 0, &here);

  sockaddr_in peer{};  // the client's UDP address: the first sender on loopback
  bool knowsPeer = false;
  std::vector<std::uint8_t> buf(65536);
  std::map<std::string, std::uint32_t> names;  // resolved once per association
  for (;;) {
    // Tunnel to client.
    for (;;) {
      netbuf* nb = nullptr;
      if (netconn_recv(tun.get(), &nb) != ERR_OK || !nb) break;
      const ip_addr_t* from = netbuf_fromaddr(nb);
      const std::size_t n = std::min<std::size_t>(netbuf_len(nb), buf.size() - 10);
      if (knowsPeer && IP_IS_V4(from)) {
        buf[0] = buf[1] = buf[2] = 0, buf[3] = 1;
        std::memcpy(&buf[4], &ip_2_ip4(from)->addr, 4);
        const std::uint16_t port = htons(netbuf_fromport(nb));
        std::memcpy(&buf[8], &port, 2);
        netbuf_copy(nb, buf.data() + 10, std::uint16_t(n));
        sendto(relay, reinterpret_cast<const char*>(buf.data()), n + 10, 0, reinterpret_cast<sockaddr*>(&peer),
               sizeof peer);
      }
      netbuf_delete(nb);
    }
    PollFd p[3] = {Watch(client, POLLIN), Watch(relay, POLLIN), Watch(tun.wake(), POLLIN)};
    if (Poll(p, 3, -1) < 0) break;
    if (p[2].revents) tun.Drain();
    if (p[0].revents && recv(client, reinterpret_cast<char*>(buf.data()), buf.size(), kDontWait) <= 0) break;
    if (!(p[1].revents & POLLIN)) continue;
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    const auto n = recvfrom(relay, reinterpret_cast<char*>(buf.data()), buf.size(), 0,
                            reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 10 || from.sin_family != AF_INET || (ntohl(from.sin_addr.s_addr) >> 24) != 127) continue;
    if (!knowsPeer) peer = from, knowsPeer = true;
    else if (peer.sin_addr.s_addr != from.sin_addr.s_addr || peer.sin_port != from.sin_port) continue;
    // RSV RSV FRAG ATYP DST.ADDR DST.PORT DATA
    if (buf[2] != 0) continue;
    std::uint32_t to = 0;
    std::size_t pos = 4;
    if (buf[3] == 1) {
      std::memcpy(&to, &buf[4], 4);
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
      to = known->second;
      pos = 5 + buf[4];
    } else {
      continue;
    }
    std::uint16_t port;
    std::memcpy(&port, &buf[pos], 2);
    pos += 2;
    const std::size_t len = std::size_t(n) - pos;
    if (len > 65507) continue;
    netbuf* nb = netbuf_new();
    if (!nb) continue;
    if (void* room = netbuf_alloc(nb, std::uint16_t(len))) {
      std::memcpy(room, buf.data() + pos, len);
      const ip_addr_t dst = IPADDR4_INIT(to);
      netconn_sendto(tun.get(), nb, &dst, ntohs(port));
    }
    netbuf_delete(nb);
  }
  CloseSocket(relay);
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
  TunnelConn remote(NETCONN_TCP);
  if (!remote) return Reply(client, 1);
  ip_addr_t dst = IPADDR4_INIT(to.sin_addr.s_addr);
  if (const err_t e = netconn_connect(remote.get(), &dst, ntohs(to.sin_port)); e != ERR_OK)
    return Reply(client, CodeFor(e));
  Reply(client, 0);
  Relay(client, remote);
}

}  // namespace

int ListenSocks(std::uint32_t addr, std::uint16_t port) {
  const int fd = NewSocket(SOCK_STREAM);
  const int one = 1;
#ifdef _WIN32
  // Windows lets SO_REUSEADDR take over a port another program listens on; exclusive use makes
  // a taken port fail here, as it does on Linux.
  setsockopt(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
#else
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = addr;
  a.sin_port = htons(port);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) {
    std::fprintf(stderr, "ovawg: listen: %s\n", LastNetError());
    return -1;
  }
  return fd;
}

void ServeSocks(int listener) {
  static std::atomic<int> active{0};
  for (;;) {
    const int c = Accept(listener);
    if (c < 0) {
      // Out of descriptors: wait for clients to leave instead of spinning on the backlog.
      if (OutOfResources())
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (active.load() >= kMaxClients) {
      CloseSocket(c);  // the refusal: the client sees the connection end before any SOCKS answer
      continue;
    }
    const int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    // A client that never finishes its request gives its place up.
    SetReceiveTimeout(c, 10);
    ++active;
    std::thread([c] {
      Serve(c);
      CloseSocket(c);
      --active;
    }).detach();
  }
}

}  // namespace ovawg
