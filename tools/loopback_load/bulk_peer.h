// A bulk byte source and sink on 127.0.0.1 (port chosen by the system), for throughput runs.
// A client opens with 9 bytes: 'D' or 'U' and a 64-bit big-endian count n.
//   'D' (download): the peer sends n bytes, then ends its sending side.
//   'U' (upload):   the peer reads n bytes, then answers the one byte 'K'.
// Either way the peer closes once the client has closed.
#pragma once

#include <cstdint>
#include <memory>

namespace loopback_load {

class BulkPeer {
 public:
  BulkPeer();
  ~BulkPeer();
  BulkPeer(const BulkPeer&) = delete;
  BulkPeer& operator=(const BulkPeer&) = delete;

  std::uint16_t Port() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace loopback_load
