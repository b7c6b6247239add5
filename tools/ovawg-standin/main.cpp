// The AmneziaWG helper's stand-in for development builds: it takes the helper's command line,
// checks the configuration file, and serves SOCKS5 (CONNECT and UDP ASSOCIATE, no
// authentication) on the given port, forwarding directly and to loopback only — the test world
// has no AmneziaWG server, so there is no tunnel to build. Release builds never carry it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config_check.h"

namespace {

constexpr char kHelp[] =
    "ovawg — STAND-IN for development builds only.\n"
    "It builds no AmneziaWG tunnel: it checks the configuration it is given, then serves SOCKS5\n"
    "(CONNECT and UDP ASSOCIATE, no authentication) on the listen address and forwards directly,\n"
    "to loopback destinations only (127.0.0.0/8, ::1, \"localhost\", and the names pinned to\n"
    "loopback in ORVANE_DEV_RESOLVE as host:port:address items). Release builds do not carry it.\n"
    "\n"
    "usage: ovawg -c CONFIG -a TUNNEL_ADDRESS -l 127.0.0.1:PORT\n"
    "\n"
    "OVAWG_STANDIN_FAULT (tests): \"never\" (never listen), \"late=MS\" (listen after MS ms),\n"
    "\"exit=MS\" (end with status 1 after MS ms).\n";

void say(const std::string& s) { std::fprintf(stderr, "ovawg stand-in: %s\n", s.c_str()); }

// ---- where the stand-in may forward ----

bool loopbackV4(const in_addr& a) { return (ntohl(a.s_addr) >> 24) == 127; }

// A target as a socket address, or none when policy refuses it. Names are never looked up in
// the system resolver: the test world's names come pinned, and nothing else is reachable.
std::optional<sockaddr_storage> resolveTarget(const std::string& host, uint16_t port, socklen_t* len) {
  sockaddr_storage ss{};
  auto v4 = [&](const in_addr& a) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_addr = a;
    s->sin_port = htons(port);
    *len = sizeof(sockaddr_in);
    return std::optional<sockaddr_storage>(ss);
  };
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return loopbackV4(a4) ? v4(a4) : std::nullopt;
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&a6)) return std::nullopt;
    auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
    s->sin6_family = AF_INET6;
    s->sin6_addr = a6;
    s->sin6_port = htons(port);
    *len = sizeof(sockaddr_in6);
    return ss;
  }
  auto lower = [](std::string s) {
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::string name = lower(host);
  if (name == "localhost") {
    inet_pton(AF_INET, "127.0.0.1", &a4);
    return v4(a4);
  }
  if (const char* pins = std::getenv("ORVANE_DEV_RESOLVE")) {
    std::stringstream list(pins);
    std::string item;
    while (std::getline(list, item, ',')) {
      size_t c1 = item.find(':'), c2 = item.find(':', c1 == std::string::npos ? 0 : c1 + 1);
      if (c1 == std::string::npos || c2 == std::string::npos) continue;
      if (lower(item.substr(0, c1)) != name || item.substr(c1 + 1, c2 - c1 - 1) != std::to_string(port)) continue;
      if (inet_pton(AF_INET, item.substr(c2 + 1).c_str(), &a4) == 1 && loopbackV4(a4)) return v4(a4);
    }
  }
  return std::nullopt;
}

// ---- SOCKS5 wire (RFC 1928) ----

bool readFull(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

bool writeFull(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

// ATYP, address and port from a stream.
bool readAddress(int fd, std::string* host, uint16_t* port) {
  uint8_t atyp;
  if (!readFull(fd, &atyp, 1)) return false;
  uint8_t buf[256];
  char text[INET6_ADDRSTRLEN];
  if (atyp == 1) {
    if (!readFull(fd, buf, 4)) return false;
    *host = inet_ntop(AF_INET, buf, text, sizeof text);
  } else if (atyp == 4) {
    if (!readFull(fd, buf, 16)) return false;
    *host = inet_ntop(AF_INET6, buf, text, sizeof text);
  } else if (atyp == 3) {
    uint8_t n;
    if (!readFull(fd, &n, 1) || n == 0 || !readFull(fd, buf, n)) return false;
    host->assign(reinterpret_cast<char*>(buf), n);
  } else {
    return false;
  }
  uint8_t p[2];
  if (!readFull(fd, p, 2)) return false;
  *port = uint16_t(p[0] << 8 | p[1]);
  return true;
}

// ATYP, address and port of a socket address, appended to out.
void putAddress(std::vector<uint8_t>& out, const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET6) {
    auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
    out.push_back(4);
    out.insert(out.end(), s->sin6_addr.s6_addr, s->sin6_addr.s6_addr + 16);
    out.push_back(uint8_t(ntohs(s->sin6_port) >> 8));
    out.push_back(uint8_t(ntohs(s->sin6_port)));
  } else {
    auto* s = reinterpret_cast<const sockaddr_in*>(&ss);
    out.push_back(1);
    auto* b = reinterpret_cast<const uint8_t*>(&s->sin_addr);
    out.insert(out.end(), b, b + 4);
    out.push_back(uint8_t(ntohs(s->sin_port) >> 8));
    out.push_back(uint8_t(ntohs(s->sin_port)));
  }
}

bool reply(int fd, uint8_t code, const sockaddr_storage* bound = nullptr) {
  std::vector<uint8_t> r = {5, code, 0};
  sockaddr_storage zero{};
  zero.ss_family = AF_INET;
  putAddress(r, bound ? *bound : zero);
  return writeFull(fd, r.data(), r.size());
}

// ---- CONNECT ----

void relay(int a, int b) {
  bool aOpen = true, bOpen = true;
  std::vector<uint8_t> buf(32 * 1024);
  while (aOpen || bOpen) {
    pollfd p[2] = {{a, short(aOpen ? POLLIN : 0), 0}, {b, short(bOpen ? POLLIN : 0), 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int from = i == 0 ? a : b, to = i == 0 ? b : a;
      ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        if (!writeFull(to, buf.data(), size_t(n))) return;
        continue;
      }
      if (n < 0) return;  // a reset ends both directions
      ::shutdown(to, SHUT_WR);
      (i == 0 ? aOpen : bOpen) = false;
    }
  }
}

void doConnect(int client, const std::string& host, uint16_t port) {
  socklen_t len = 0;
  auto target = resolveTarget(host, port, &len);
  if (!target) {
    reply(client, 2);  // not allowed by ruleset
    return;
  }
  int out = ::socket(target->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (out < 0 || ::connect(out, reinterpret_cast<sockaddr*>(&*target), len) != 0) {
    reply(client, errno == ECONNREFUSED ? 5 : 4);
    if (out >= 0) ::close(out);
    return;
  }
  int one = 1;
  ::setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(out, reinterpret_cast<sockaddr*>(&bound), &blen);
  if (reply(client, 0, &bound)) relay(client, out);
  ::close(out);
}

// ---- UDP ASSOCIATE ----

// One association: the relay socket the client sends to, one unconnected socket per family
// toward the destinations; it lives as long as the client's TCP connection.
void doAssociate(int client) {
  int relaySock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int out4 = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int out6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in here{};
  here.sin_family = AF_INET;
  here.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  if (relaySock < 0 || out4 < 0 || ::bind(relaySock, reinterpret_cast<sockaddr*>(&here), sizeof here) != 0 ||
      ::getsockname(relaySock, reinterpret_cast<sockaddr*>(&bound), &blen) != 0) {
    reply(client, 1);
  } else if (reply(client, 0, &bound)) {
    sockaddr_storage peer{};  // the client's UDP address: the first sender on loopback
    socklen_t peerLen = 0;
    std::vector<uint8_t> buf(65536);
    for (;;) {
      pollfd p[4] = {{client, POLLIN, 0}, {relaySock, POLLIN, 0}, {out4, POLLIN, 0}, {out6, POLLIN, 0}};
      if (::poll(p, out6 >= 0 ? 4 : 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[0].revents) {
        ssize_t n = ::recv(client, buf.data(), buf.size(), 0);
        if (n <= 0) break;  // the association ends with its TCP connection
      }
      if (p[1].revents & POLLIN) {
        sockaddr_storage from{};
        socklen_t flen = sizeof from;
        ssize_t n = ::recvfrom(relaySock, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n < 0 || from.ss_family != AF_INET || !loopbackV4(reinterpret_cast<sockaddr_in*>(&from)->sin_addr)) continue;
        if (peerLen == 0) {
          peer = from;
          peerLen = flen;
        } else if (std::memcmp(&peer, &from, flen) != 0) {
          continue;
        }
        // RSV RSV FRAG ATYP DST.ADDR DST.PORT DATA; fragments are not supported and dropped.
        if (n < 4 || buf[2] != 0) continue;
        size_t pos = 3;
        std::string host;
        char text[INET6_ADDRSTRLEN];
        uint8_t atyp = buf[pos++];
        if (atyp == 1 && size_t(n) >= pos + 6) {
          host = inet_ntop(AF_INET, &buf[pos], text, sizeof text);
          pos += 4;
        } else if (atyp == 4 && size_t(n) >= pos + 18) {
          host = inet_ntop(AF_INET6, &buf[pos], text, sizeof text);
          pos += 16;
        } else if (atyp == 3 && size_t(n) > pos && size_t(n) >= pos + 1 + buf[pos] + 2 && buf[pos] > 0) {
          host.assign(reinterpret_cast<char*>(&buf[pos + 1]), buf[pos]);
          pos += 1 + buf[pos];
        } else {
          continue;
        }
        uint16_t port = uint16_t(buf[pos] << 8 | buf[pos + 1]);
        pos += 2;
        socklen_t tlen = 0;
        auto target = resolveTarget(host, port, &tlen);
        if (!target) continue;
        int via = target->ss_family == AF_INET6 ? out6 : out4;
        if (via >= 0)
          ::sendto(via, buf.data() + pos, size_t(n) - pos, 0, reinterpret_cast<sockaddr*>(&*target), tlen);
      }
      for (int i = 2; i < 4; ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        sockaddr_storage from{};
        socklen_t flen = sizeof from;
        ssize_t n = ::recvfrom(p[i].fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n < 0 || peerLen == 0) continue;
        std::vector<uint8_t> d = {0, 0, 0};
        putAddress(d, from);
        d.insert(d.end(), buf.data(), buf.data() + n);
        ::sendto(relaySock, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&peer), peerLen);
      }
    }
  }
  if (relaySock >= 0) ::close(relaySock);
  if (out4 >= 0) ::close(out4);
  if (out6 >= 0) ::close(out6);
}

void serveClient(int client) {
  uint8_t head[2];
  uint8_t methods[255];
  bool ok = readFull(client, head, 2) && head[0] == 5 && head[1] > 0 && readFull(client, methods, head[1]);
  bool noAuth = ok && std::memchr(methods, 0, head[1]) != nullptr;
  if (ok) {
    uint8_t choice[2] = {5, uint8_t(noAuth ? 0 : 0xff)};
    ok = writeFull(client, choice, 2) && noAuth;
  }
  uint8_t req[3];
  std::string host;
  uint16_t port = 0;
  if (ok && readFull(client, req, 3) && req[0] == 5 && readAddress(client, &host, &port)) {
    if (req[1] == 1)
      doConnect(client, host, port);
    else if (req[1] == 3)
      doAssociate(client);
    else
      reply(client, 7);  // command not supported
  }
  ::close(client);
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The test hooks' value after "name=", in milliseconds; -1 when absent.
long faultMs(const std::string& fault, const std::string& name) {
  if (fault.rfind(name + "=", 0) != 0) return -1;
  return std::strtol(fault.c_str() + name.size() + 1, nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
  std::string config, address, listen;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (i + 1 >= argc) break;
    if (a == "-c") config = argv[++i];
    else if (a == "-a") address = argv[++i];
    else if (a == "-l") listen = argv[++i];
    else {
      say("unknown argument: " + a);
      std::fputs(kHelp, stderr);
      return 2;
    }
  }
  uint16_t port = 0;
  if (config.empty() || address.empty() || !ovawg::ParseListen(listen, &port)) {
    std::fputs(kHelp, stderr);
    return 2;
  }
  auto text = readFile(config);
  if (!text) {
    say("cannot read " + config);
    return 2;
  }
  if (std::string why = ovawg::CheckConfig(*text); !why.empty()) {
    say("bad configuration: " + why);
    return 2;
  }
  if (!ovawg::CheckTunnelAddress(address)) {
    say("bad tunnel address: " + address);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);

  std::string fault = std::getenv("OVAWG_STANDIN_FAULT") ? std::getenv("OVAWG_STANDIN_FAULT") : "";
  if (faultMs(fault, "exit") == 0) return 1;
  if (long ms = faultMs(fault, "exit"); ms > 0) {
    std::thread([ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      std::_Exit(1);
    }).detach();
  }
  if (fault == "never") {
    for (;;) ::pause();
  }
  if (long ms = faultMs(fault, "late"); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));

  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 64) != 0) {
    say("cannot listen on " + listen + ": " + std::strerror(errno));
    return 1;
  }
  say("no tunnel (development stand-in); SOCKS5 on " + listen + ", tunnel address " + address);
  for (;;) {
    int c = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EMFILE || errno == ENFILE) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
      return 1;
    }
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread(serveClient, c).detach();
  }
}
