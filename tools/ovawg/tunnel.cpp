/*
 * Runs the peer state machine on one thread, which alone uses peer_ once started. Each pass of
 * Loop waits on the UDP socket and an eventfd, feeds datagrams, queued packets and a periodic tick
 * to the peer, then sends and delivers what the peer left in out. Send only queues under mu_ and
 * wakes the loop, so Start comes first.
 */
#include "tunnel.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace ovawg {

using orvane::wg::Clock;
using orvane::wg::Peer;

Tunnel::Tunnel(orvane::wg::PeerConfig cfg, std::uint32_t addr, std::uint16_t port)
    : peer_(std::move(cfg)), addr_(addr), port_(port) {}

Tunnel::~Tunnel() {
  // Set before the wake, so the woken loop sees it; the descriptors stay open until the join
  // because Loop uses them.
  stop_ = true;
  if (wake_ >= 0) {
    const std::uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
  if (wake_ >= 0) close(wake_);
}

bool Tunnel::Start(Deliver deliver) {
  deliver_ = std::move(deliver);
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = addr_;
  to.sin_port = htons(port_);
  if (fd_ < 0 || wake_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    std::fprintf(stderr, "ovawg: udp socket: %s\n", std::strerror(errno));
    return false;
  }
  thread_ = std::thread([this] { Loop(); });
  return true;
}

void Tunnel::Send(orvane::wg::ByteSpan ipPacket) {
  {
    std::lock_guard lock(mu_);
    // A full queue loses its oldest packet, so senders never wait for room.
    if (outgoing_.size() >= Peer::kMaxQueued) outgoing_.pop_front();
    outgoing_.emplace_back(ipPacket.begin(), ipPacket.end());
  }
  const std::uint64_t one = 1;
  (void)!write(wake_, &one, sizeof one);
}

void Tunnel::Loop() {
  Peer::Out out;
  std::vector<std::uint8_t> buf(65536);
  auto lastTick = Clock::now();
  while (!stop_) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    // The 100 ms timeout keeps ticks coming when both descriptors are idle.
    poll(fds, 2, 100);
    const auto now = Clock::now();
    if (fds[0].revents & POLLIN) {
      // The cap of 64 lets queued packets and ticks have their turn under steady incoming traffic.
      for (int i = 0; i < 64; ++i) {
        const ssize_t n = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0) break;  // nothing more, or an ICMP error from a server not there yet
        peer_.Receive(orvane::wg::ByteSpan(buf.data(), std::size_t(n)), now, out);
      }
    }
    if (fds[1].revents & POLLIN) {
      std::uint64_t count;
      (void)!read(wake_, &count, sizeof count);
    }
    std::deque<orvane::wg::Bytes> pending;
    {
      std::lock_guard lock(mu_);
      // Swapping empties the queue in one step, so senders aren't blocked during the peer's work.
      pending.swap(outgoing_);
    }
    for (const auto& p : pending) peer_.Send(p, now, out);
    if (now - lastTick >= std::chrono::milliseconds(100)) {
      peer_.Tick(now, out);
      lastTick = now;
    }
    for (const auto& d : out.datagrams) (void)!send(fd_, d.data(), d.size(), 0);
    for (auto& p : out.packets) deliver_(std::move(p));
    out.datagrams.clear();
    out.packets.clear();
  }
}

}  // namespace ovawg
