// One connection of the user-space stack driven by one thread. This build of lwIP lets a socket
// be used by one thread at a time only (no full-duplex sockets), so a relay's lwIP side is a
// non-blocking netconn owned by the relay's thread alone, which runs both directions itself;
// lwIP's thread only signals the connection's wake-up (net.h) when there is something new (data,
// room to send, an error, the end).
#pragma once

#include <cstdint>

extern "C" {
#include "lwip/api.h"
}

namespace ovawg {

// The netconn callback that signals the wake-up of a registered TunnelConn. A listening netconn
// made with it hands it on to the connections it accepts.
void OnEvent(netconn* c, netconn_evt, u16_t);

class TunnelConn {
 public:
  explicit TunnelConn(netconn_type type);  // a new netconn with OnEvent
  explicit TunnelConn(netconn* accepted);  // takes one accepted by a listener made with OnEvent
  ~TunnelConn();
  TunnelConn(const TunnelConn&) = delete;
  TunnelConn& operator=(const TunnelConn&) = delete;

  explicit operator bool() const { return conn_ != nullptr; }
  netconn* get() const { return conn_; }
  int wake() const { return wake_; }  // readable when there may be something new
  void Drain() const;                 // call before looking, so nothing new is missed

 private:
  void Register();
  int wake_;
  netconn* conn_ = nullptr;
};

// Both directions between a host TCP socket and a connected TCP netconn, each half-closed on its
// own; returns when both are shut or either side fails. A direction stops reading while its other
// end has no room, so neither side buffers more than one read.
void Relay(int host, TunnelConn& tunnel);

}  // namespace ovawg
