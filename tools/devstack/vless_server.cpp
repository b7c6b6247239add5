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
#include <optional>
#include <string_view>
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
    if (inet_pton(AF_INET, host.c_str(), &a4) != 1) a4.s_addr = htonl(INADDR_LOOPBACK);  // a name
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
  // The request that came with the header leaves before the downlink's thread is made, so the
  // target starts on it while the thread starts.
  bool ok = rest.empty() || sendAll(fd, rest.data(), rest.size());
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
  // Up to four full records' worth: a layer that may decrypt ahead fills it from several.
  std::vector<std::uint8_t> b(65536);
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

// XUDP: frames of the multiplexing protocol with one session. Each client frame may name its
// own destination (status 1 names the session's target); replies go back as status-2 frames
// naming their sender. One unconnected socket serves the whole association, so the client sees
// a full-cone peer. A keep-alive frame goes out first and whenever the downlink was idle for a
// second; the stream ends with a status-3 frame.
struct XudpTarget {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// The VLESS address form (port, type, address) at in[pos]; only loopback IPv4/IPv6/"localhost".
// Returns the bytes it took, 0 when malformed or incomplete.
std::size_t parseXudpAddress(std::span<const std::uint8_t> in, std::size_t pos, XudpTarget& t, bool& loopback) {
  if (in.size() < pos + 3) return 0;
  std::uint16_t port = static_cast<std::uint16_t>(in[pos] << 8 | in[pos + 1]);
  std::uint8_t type = in[pos + 2];
  std::size_t at = pos + 3;
  std::string host;
  char text[INET6_ADDRSTRLEN] = {};
  if (type == 1) {
    if (in.size() < at + 4) return 0;
    inet_ntop(AF_INET, in.data() + at, text, sizeof(text));
    host = text;
    at += 4;
  } else if (type == 3) {
    if (in.size() < at + 16) return 0;
    inet_ntop(AF_INET6, in.data() + at, text, sizeof(text));
    host = text;
    at += 16;
  } else if (type == 2) {
    if (in.size() < at + 1 || in.size() < at + 1 + in[at]) return 0;
    host.assign(reinterpret_cast<const char*>(in.data() + at + 1), in[at]);
    at += 1 + in[at];
  } else {
    return 0;
  }
  loopback = IsLoopbackTarget(host);
  t = XudpTarget{};
  in6_addr a6{};
  in_addr a4{};
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&t.addr);
    s6->sin6_family = AF_INET6;
    s6->sin6_addr = a6;
    s6->sin6_port = htons(port);
    t.len = sizeof(*s6);
  } else {
    if (inet_pton(AF_INET, host.c_str(), &a4) != 1) a4.s_addr = htonl(INADDR_LOOPBACK);
    auto* s4 = reinterpret_cast<sockaddr_in*>(&t.addr);
    s4->sin_family = AF_INET;
    s4->sin_addr = a4;
    s4->sin_port = htons(port);
    t.len = sizeof(*s4);
  }
  return at - pos;
}

std::vector<std::uint8_t> xudpFrame(std::uint8_t status, const sockaddr_storage* from, const std::uint8_t* data,
                                    std::size_t n) {
  std::vector<std::uint8_t> f = {0, 0, 0, 0, status, static_cast<std::uint8_t>(data ? 1 : 0)};
  if (from) {
    f.push_back(2);
    if (from->ss_family == AF_INET6) {
      auto* s6 = reinterpret_cast<const sockaddr_in6*>(from);
      std::uint16_t port = ntohs(s6->sin6_port);
      f.insert(f.end(), {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port), 3});
      f.insert(f.end(), s6->sin6_addr.s6_addr, s6->sin6_addr.s6_addr + 16);
    } else {
      auto* s4 = reinterpret_cast<const sockaddr_in*>(from);
      std::uint16_t port = ntohs(s4->sin_port);
      f.insert(f.end(), {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port), 1});
      const auto* a = reinterpret_cast<const std::uint8_t*>(&s4->sin_addr.s_addr);
      f.insert(f.end(), a, a + 4);
    }
  }
  std::size_t l = f.size() - 2;
  f[0] = static_cast<std::uint8_t>(l >> 8);
  f[1] = static_cast<std::uint8_t>(l);
  if (data) {
    f.push_back(static_cast<std::uint8_t>(n >> 8));
    f.push_back(static_cast<std::uint8_t>(n));
    f.insert(f.end(), data, data + n);
  }
  return f;
}

void relayXudp(ByteStream& s, std::vector<std::uint8_t> pending) {
  int fd4 = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int fd6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in b4{};
  b4.sin_family = AF_INET;
  b4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd4, reinterpret_cast<sockaddr*>(&b4), sizeof(b4));
  sockaddr_in6 b6{};
  b6.sin6_family = AF_INET6;
  b6.sin6_addr = in6addr_loopback;
  if (fd6 >= 0) ::bind(fd6, reinterpret_cast<sockaddr*>(&b6), sizeof(b6));
  std::mutex writeMu;
  auto send = [&](const std::vector<std::uint8_t>& f) {
    std::lock_guard lock(writeMu);
    return s.WriteAll(f.data(), f.size());
  };
  std::atomic<bool> stop{false};
  std::thread down([&] {
    std::vector<std::uint8_t> b(65535);
    if (!send(xudpFrame(4, nullptr, nullptr, 0))) return;
    while (!stop.load()) {
      pollfd p[2] = {{fd4, POLLIN, 0}, {fd6, POLLIN, 0}};
      int r = ::poll(p, fd6 >= 0 ? 2 : 1, 1000);
      if (r == 0) {
        if (!send(xudpFrame(4, nullptr, nullptr, 0))) break;
        continue;
      }
      if (r < 0) continue;
      for (auto& pf : p) {
        if (pf.fd < 0 || !(pf.revents & POLLIN)) continue;
        sockaddr_storage from{};
        socklen_t fl = sizeof(from);
        ssize_t n = ::recvfrom(pf.fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        // A reply longer than a frame can carry is dropped, as a full path would drop it.
        if (n < 0 || n > 8192 - 64) continue;
        if (!send(xudpFrame(2, &from, b.data(), static_cast<std::size_t>(n)))) {
          stop.store(true);
          break;
        }
      }
    }
  });
  XudpTarget session;
  bool sessionOk = false;
  std::vector<std::uint8_t> chunk(16384);
  bool ended = false;
  while (!ended) {
    std::size_t used = 0;
    for (;;) {
      std::span<const std::uint8_t> in(pending.data() + used, pending.size() - used);
      if (in.size() < 2) break;
      std::size_t l = std::size_t(in[0]) << 8 | in[1];
      if (l < 4) {
        ended = true;
        break;
      }
      if (in.size() < 2 + l) break;
      auto meta = in.subspan(2, l);
      std::uint8_t status = meta[2], option = meta[3];
      std::size_t frame = 2 + l;
      std::size_t n = 0;
      if (option == 1) {
        if (in.size() < frame + 2) break;
        n = std::size_t(in[frame]) << 8 | in[frame + 1];
        if (in.size() < frame + 2 + n) break;
      }
      const std::uint8_t* data = in.data() + frame + 2;
      XudpTarget to;
      bool loopback = false, named = false;
      if ((status == 1 || status == 2) && l > 4 && meta[4] == 2) {
        named = parseXudpAddress(meta, 5, to, loopback) > 0;
        if (!named) {
          ended = true;
          break;
        }
        if (status == 1) {
          session = to;
          sessionOk = loopback;
        }
      } else if (status == 3) {
        ended = true;
        break;
      }
      if (!named) {
        to = session;
        loopback = sessionOk;
      }
      if (option == 1 && n > 0 && loopback && status != 4) {
        int fd = to.addr.ss_family == AF_INET6 ? fd6 : fd4;
        (void)::sendto(fd, data, n, 0, reinterpret_cast<sockaddr*>(&to.addr), to.len);
      }
      used += frame + (option == 1 ? 2 + n : 0);
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
    if (ended) break;
    long r = s.Read(chunk.data(), chunk.size());
    if (r <= 0) break;
    pending.insert(pending.end(), chunk.begin(), chunk.begin() + r);
  }
  stop.store(true);
  down.join();
  (void)send(xudpFrame(3, nullptr, nullptr, 0));
  s.CloseWrite();
  ::close(fd4);
  if (fd6 >= 0) ::close(fd6);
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
  std::string lower(host);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // The test world's own names live on loopback: a tunnel client that asks for a check page by
  // name (as a real client does through a real server) reaches the devstack's pages.
  static constexpr std::string_view kWorld = ".orvane.test";
  return lower == "localhost" ||
         (lower.size() > kWorld.size() && lower.ends_with(kWorld) && lower.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-.") == std::string::npos);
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
  // Any refusal looks the same to the client: the stream ends without a response.
  if (!opts.userAllowed || !opts.userAllowed(req.user)) {
    s.Close();
    return;
  }
  std::vector<std::uint8_t> rest(in.begin() + static_cast<std::ptrdiff_t>(req.length), in.end());
  // The response header goes out as it is; the bodies are framed by the flow.
  std::optional<VisionServerStream> vision;
  if (req.flow == kVisionFlow && req.command != 2) {
    vision.emplace(s, req.user, std::move(rest), opts.vision);
    rest.clear();
  }
  if (!vision) s.ReadsStayInLayer();
  ByteStream& body = vision ? static_cast<ByteStream&>(*vision) : s;
  if (req.command == 3) {
    if (s.WriteAll(kResponse, sizeof(kResponse))) {
      relayXudp(body, std::move(rest));
    } else {
      s.Close();
    }
    return;
  }
  int fd = dialLoopback(req.host, req.port, req.command == 1 ? SOCK_STREAM : SOCK_DGRAM);
  if (fd < 0) {
    s.Close();
    return;
  }
  if (s.WriteAll(kResponse, sizeof(kResponse))) {
    if (req.command == 1) {
      relayTcp(body, fd, std::move(rest));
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
