// VLESS server side of the test world's tunnel servers (see vless_server.h).
#include "vless_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace devstack {
namespace {

constexpr std::size_t kMaxHeader = 1 + 16 + 1 + 255 + 1 + 2 + 1 + 1 + 255;

// One protobuf varint from in at pos; false when cut short or longer than 10 bytes.
bool readVarint(std::span<const std::uint8_t> in, std::size_t& pos, std::uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 70; shift += 7) {
    if (pos >= in.size()) return false;
    std::uint8_t b = in[pos++];
    v |= std::uint64_t(b & 0x7f) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

// The add-ons message: field 1 is the flow; other fields are skipped by their wire type.
bool parseAddons(std::span<const std::uint8_t> in, std::string& flow) {
  std::size_t pos = 0;
  while (pos < in.size()) {
    std::uint64_t key = 0, len = 0;
    if (!readVarint(in, pos, key)) return false;
    switch (key & 7) {
      case 0:
        if (!readVarint(in, pos, len)) return false;
        break;
      case 1:
        if (in.size() - pos < 8) return false;
        pos += 8;
        break;
      case 2:
        if (!readVarint(in, pos, len) || len > in.size() - pos) return false;
        if ((key >> 3) == 1) flow.assign(reinterpret_cast<const char*>(in.data() + pos), len);
        pos += len;
        break;
      case 5:
        if (in.size() - pos < 4) return false;
        pos += 4;
        break;
      default:
        return false;
    }
  }
  return true;
}

bool sendAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// A socket connected to a loopback target; -1 when the host is not loopback or the connect fails.
int dialLoopback(const std::string& host, std::uint16_t port, int type) {
  if (!IsLoopbackTarget(host)) return -1;
  sockaddr_storage ss{};
  socklen_t len = 0;
  in6_addr a6{};
  in_addr a4{};
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_addr = a6;
    s6->sin6_port = htons(port);
    len = sizeof(*s6);
  } else {
    if (inet_pton(AF_INET, host.c_str(), &a4) != 1) a4.s_addr = htonl(INADDR_LOOPBACK);  // "localhost"
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_addr = a4;
    s4->sin_port = htons(port);
    len = sizeof(*s4);
  }
  int fd = ::socket(ss.ss_family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  if (type == SOCK_STREAM) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }
  return fd;
}

const std::uint8_t kResponse[2] = {0, 0};  // version 0, no add-ons

void relayTcp(ByteStream& s, int fd, std::vector<std::uint8_t> rest) {
  std::once_flag aborted;
  auto abort = [&] {
    std::call_once(aborted, [&] {
      s.Close();
      ::shutdown(fd, SHUT_RDWR);
    });
  };
  std::thread down([&] {
    std::vector<std::uint8_t> b(16384);
    for (;;) {
      ssize_t n = ::recv(fd, b.data(), b.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        s.CloseWrite();
        return;
      }
      if (n < 0 || !s.WriteAll(b.data(), static_cast<std::size_t>(n))) {
        abort();
        return;
      }
    }
  });
  bool ok = rest.empty() || sendAll(fd, rest.data(), rest.size());
  std::vector<std::uint8_t> b(16384);
  while (ok) {
    long n = s.Read(b.data(), b.size());
    if (n == 0) {
      ::shutdown(fd, SHUT_WR);
      break;
    }
    ok = n > 0 && sendAll(fd, b.data(), static_cast<std::size_t>(n));
  }
  if (!ok) abort();
  down.join();
}

// Plain UDP: each datagram travels as a 2-byte length and its bytes.
void relayUdp(ByteStream& s, int fd, std::vector<std::uint8_t> pending) {
  std::atomic<bool> stop{false};
  std::thread down([&] {
    std::vector<std::uint8_t> b(2 + 65535);
    while (!stop.load()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(fd, b.data() + 2, 65535, 0);
      if (n < 0) {
        if (errno == EINTR || errno == ECONNREFUSED) continue;
        break;
      }
      b[0] = static_cast<std::uint8_t>(n >> 8);
      b[1] = static_cast<std::uint8_t>(n);
      if (!s.WriteAll(b.data(), static_cast<std::size_t>(n) + 2)) break;
    }
    s.CloseWrite();
  });
  std::vector<std::uint8_t> b(16384);
  for (;;) {
    std::size_t used = 0;
    while (pending.size() - used >= 2) {
      std::size_t len = std::size_t(pending[used]) << 8 | pending[used + 1];
      if (pending.size() - used - 2 < len) break;
      if (len > 0) (void)::send(fd, pending.data() + used + 2, len, 0);
      used += 2 + len;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
    long n = s.Read(b.data(), b.size());
    if (n <= 0) break;
    pending.insert(pending.end(), b.begin(), b.begin() + n);
  }
  stop.store(true);
  down.join();
}

}  // namespace

VlessParse ParseVlessRequest(std::span<const std::uint8_t> in, VlessRequest& out) {
  if (in.empty()) return VlessParse::NeedMore;
  if (in[0] != 0) return VlessParse::Bad;
  if (in.size() < 18) return VlessParse::NeedMore;
  std::copy(in.begin() + 1, in.begin() + 17, out.user.begin());
  std::size_t addonsLen = in[17];
  std::size_t pos = 18 + addonsLen;
  if (in.size() < pos + 1) return VlessParse::NeedMore;
  out.flow.clear();
  if (!parseAddons(in.subspan(18, addonsLen), out.flow)) return VlessParse::Bad;
  out.command = in[pos++];
  out.host.clear();
  out.port = 0;
  if (out.command == 3) {
    out.length = pos;
    return VlessParse::Ok;
  }
  if (out.command != 1 && out.command != 2) return VlessParse::Bad;
  if (in.size() < pos + 3) return VlessParse::NeedMore;
  out.port = static_cast<std::uint16_t>(in[pos] << 8 | in[pos + 1]);
  std::uint8_t type = in[pos + 2];
  pos += 3;
  char text[INET6_ADDRSTRLEN] = {};
  switch (type) {
    case 1:
      if (in.size() < pos + 4) return VlessParse::NeedMore;
      inet_ntop(AF_INET, in.data() + pos, text, sizeof(text));
      out.host = text;
      pos += 4;
      break;
    case 3:
      if (in.size() < pos + 16) return VlessParse::NeedMore;
      inet_ntop(AF_INET6, in.data() + pos, text, sizeof(text));
      out.host = text;
      pos += 16;
      break;
    case 2: {
      if (in.size() < pos + 1) return VlessParse::NeedMore;
      std::size_t len = in[pos];
      if (len == 0) return VlessParse::Bad;
      if (in.size() < pos + 1 + len) return VlessParse::NeedMore;
      out.host.assign(reinterpret_cast<const char*>(in.data() + pos + 1), len);
      if (out.host.find('\0') != std::string::npos) return VlessParse::Bad;
      pos += 1 + len;
      break;
    }
    default:
      return VlessParse::Bad;
  }
  out.length = pos;
  return VlessParse::Ok;
}

bool IsLoopbackTarget(const std::string& host) {
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  if (host.size() != 9) return false;
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(host[i])) != "localhost"[i]) return false;
  }
  return true;
}

void ServeVless(ByteStream& s, const VlessServerOptions& opts) {
  std::vector<std::uint8_t> in;
  VlessRequest req;
  std::uint8_t chunk[2048];
  for (;;) {
    VlessParse r = ParseVlessRequest(in, req);
    if (r == VlessParse::Ok) break;
    if (r == VlessParse::Bad || in.size() > kMaxHeader + sizeof(chunk)) {
      s.Close();
      return;
    }
    long n = s.Read(chunk, sizeof(chunk));
    if (n <= 0) {
      s.Close();
      return;
    }
    in.insert(in.end(), chunk, chunk + n);
  }
  // Multiplexed UDP is not served yet; any other refusal looks the same to the client: the
  // stream ends without a response.
  if (!opts.userAllowed || !opts.userAllowed(req.user) || req.command == 3) {
    s.Close();
    return;
  }
  int fd = dialLoopback(req.host, req.port, req.command == 1 ? SOCK_STREAM : SOCK_DGRAM);
  if (fd < 0) {
    s.Close();
    return;
  }
  std::vector<std::uint8_t> rest(in.begin() + static_cast<std::ptrdiff_t>(req.length), in.end());
  if (s.WriteAll(kResponse, sizeof(kResponse))) {
    if (req.command == 1) {
      relayTcp(s, fd, std::move(rest));
    } else {
      relayUdp(s, fd, std::move(rest));
    }
  } else {
    s.Close();
  }
  ::close(fd);
}

SocketStream::~SocketStream() {
  if (fd_ >= 0) ::close(fd_);
}

long SocketStream::Read(std::uint8_t* out, std::size_t n) {
  for (;;) {
    ssize_t r = ::recv(fd_, out, n, 0);
    if (r < 0 && errno == EINTR) continue;
    return r < 0 ? -1 : static_cast<long>(r);
  }
}

bool SocketStream::WriteAll(const std::uint8_t* data, std::size_t n) { return sendAll(fd_, data, n); }

void SocketStream::CloseWrite() { ::shutdown(fd_, SHUT_WR); }

void SocketStream::Close() { ::shutdown(fd_, SHUT_RDWR); }

struct PlainVlessListener::State {
  VlessServerOptions opts;
  int listenFd = -1;
  std::atomic<bool> stopping{false};
  std::atomic<int> accepted{0};
  std::mutex mu;
  struct Conn {
    std::shared_ptr<SocketStream> stream;
    std::thread thread;
  };
  std::vector<Conn> conns;
};

bool PlainVlessListener::Start(VlessServerOptions opts, std::uint16_t port, std::string& err) {
  auto st = std::make_shared<State>();
  st->opts = std::move(opts);
  st->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  socklen_t len = sizeof(a);
  if (st->listenFd < 0 || ::bind(st->listenFd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      ::listen(st->listenFd, 64) != 0 || ::getsockname(st->listenFd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    err = std::string("plain VLESS listener: ") + std::strerror(errno);
    if (st->listenFd >= 0) ::close(st->listenFd);
    return false;
  }
  port_ = ntohs(a.sin_port);
  state_ = st;
  acceptThread_ = std::thread([st] {
    while (!st->stopping.load()) {
      int fd = ::accept4(st->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      auto stream = std::make_shared<SocketStream>(fd);
      std::lock_guard<std::mutex> lock(st->mu);
      if (st->stopping.load()) return;
      st->accepted.fetch_add(1);
      st->conns.push_back({stream, std::thread([stream, st] { ServeVless(*stream, st->opts); })});
    }
  });
  return true;
}

int PlainVlessListener::Accepted() const { return state_ ? state_->accepted.load() : 0; }

PlainVlessListener::~PlainVlessListener() {
  if (!state_) return;
  state_->stopping.store(true);
  ::shutdown(state_->listenFd, SHUT_RDWR);
  acceptThread_.join();
  ::close(state_->listenFd);
  std::vector<State::Conn> conns;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    conns.swap(state_->conns);
  }
  for (auto& c : conns) c.stream->Close();
  for (auto& c : conns) c.thread.join();
}

}  // namespace devstack
