// The tunnel's own thread: one connected UDP socket to the server, the peer state machine, and a
// queue of IP packets from the network stack (any thread may Send).
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "wg/peer.h"

namespace ovawg {

class Tunnel {
 public:
  using Deliver = std::function<void(orvane::wg::Bytes)>;
  Tunnel(orvane::wg::PeerConfig cfg, std::uint32_t addr, std::uint16_t port);
  ~Tunnel();
  // False when the socket cannot be made; the reason is on stderr.
  bool Start(Deliver deliver);
  void Send(orvane::wg::ByteSpan ipPacket);

 private:
  void Loop();
  orvane::wg::Peer peer_;
  std::uint32_t addr_;
  std::uint16_t port_;
  int fd_ = -1, wake_ = -1;
  Deliver deliver_;
  std::mutex mu_;
  std::deque<orvane::wg::Bytes> outgoing_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace ovawg
