#include "tunnel.h"

#include <cstdio>

#include "net.h"

namespace ovawg {

using orvane::wg::Clock;
using orvane::wg::Peer;

Tunnel::Tunnel(orvane::wg::PeerConfig cfg, std::uint32_t addr, std::uint16_t port)
    : peer_(std::move(cfg)), addr_(addr), port_(port) {}

Tunnel::~Tunnel() {
  stop_ = true;
  if (wake_ >= 0) SignalWake(wake_);
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) CloseSocket(fd_);
  if (wake_ >= 0) CloseWake(wake_);
}

bool Tunnel::Start(Deliver deliver) {
  deliver_ = std::move(deliver);
  fd_ = NewSocket(SOCK_DGRAM);
  wake_ = NewWake();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = addr_;
  to.sin_port = htons(port_);
#ifdef _WIN32
  // Winsock has no per-call MSG_DONTWAIT: there the socket itself never waits.
  if (fd_ >= 0) SetNonBlocking(fd_);
#endif
  if (fd_ < 0 || wake_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    std::fprintf(stderr, "ovawg: udp socket: %s\n", LastNetError());
    return false;
  }
  thread_ = std::thread([this] { Loop(); });
  return true;
}

void Tunnel::Send(orvane::wg::ByteSpan ipPacket) {
  {
    std::lock_guard lock(mu_);
    if (outgoing_.size() >= Peer::kMaxQueued) outgoing_.pop_front();
    outgoing_.emplace_back(ipPacket.begin(), ipPacket.end());
  }
  SignalWake(wake_);
}

void Tunnel::Loop() {
  Peer::Out out;
  std::vector<std::uint8_t> buf(65536);
  auto lastTick = Clock::now();
  while (!stop_) {
    PollFd fds[2] = {Watch(fd_, POLLIN), Watch(wake_, POLLIN)};
    Poll(fds, 2, 100);
    const auto now = Clock::now();
    if (fds[0].revents & POLLIN) {
      for (int i = 0; i < 64; ++i) {
        const auto n = recv(fd_, reinterpret_cast<char*>(buf.data()), buf.size(), kDontWait);
        if (n < 0) break;  // nothing more, or an ICMP error from a server not there yet
        peer_.Receive(orvane::wg::ByteSpan(buf.data(), std::size_t(n)), now, out);
      }
    }
    if (fds[1].revents & POLLIN) DrainWake(wake_);
    std::deque<orvane::wg::Bytes> pending;
    {
      std::lock_guard lock(mu_);
      pending.swap(outgoing_);
    }
    for (const auto& p : pending) peer_.Send(p, now, out);
    if (now - lastTick >= std::chrono::milliseconds(100)) {
      peer_.Tick(now, out);
      lastTick = now;
    }
    for (const auto& d : out.datagrams) (void)!send(fd_, reinterpret_cast<const char*>(d.data()), d.size(), 0);
    for (auto& p : out.packets) deliver_(std::move(p));
    out.datagrams.clear();
    out.packets.clear();
  }
}

}  // namespace ovawg
