#include "relay.h"

#include <mutex>
#include <unordered_map>
#include <vector>

extern "C" {
#include "lwip/pbuf.h"
}

#include "net.h"

namespace ovawg {

namespace {

std::mutex gWakeMu;
std::unordered_map<netconn*, int> gWake;

}  // namespace

void OnEvent(netconn* c, netconn_evt, u16_t) {
  std::lock_guard lock(gWakeMu);
  if (auto it = gWake.find(c); it != gWake.end()) SignalWake(it->second);
}

TunnelConn::TunnelConn(netconn_type type) : wake_(NewWake()) {
  if (wake_ < 0) return;
  conn_ = netconn_new_with_callback(type, OnEvent);
  if (conn_) Register();
}

TunnelConn::TunnelConn(netconn* accepted) : wake_(NewWake()), conn_(accepted) {
  if (wake_ < 0) {
    netconn_close(conn_);
    netconn_delete(conn_);
    conn_ = nullptr;
    return;
  }
  Register();
}

void TunnelConn::Register() {
  std::lock_guard lock(gWakeMu);
  gWake.emplace(conn_, wake_);
}

TunnelConn::~TunnelConn() {
  if (conn_) {
    {
      std::lock_guard lock(gWakeMu);
      gWake.erase(conn_);
    }
    netconn_close(conn_);
    netconn_delete(conn_);
  }
  if (wake_ >= 0) CloseWake(wake_);
}

void TunnelConn::Drain() const { DrainWake(wake_); }


namespace {

// Waits for the host socket (`events`, none: not watched) or the tunnel's signal. False on a
// poll failure.
bool Wait(int host, short events, const TunnelConn& tun, PollFd* hostOut) {
  PollFd p[2] = {Watch(events ? host : -1, events), Watch(tun.wake(), POLLIN)};
  if (Poll(p, 2, -1) < 0) return false;
  if (p[1].revents) tun.Drain();
  *hostOut = p[0];
  return true;
}

}  // namespace

// Both directions of one CONNECT, each half-closed on its own; ends when both are shut or
// either side fails. A direction stops reading while its other end has no room, so neither side
// buffers more than one read.
void Relay(int client, TunnelConn& remote) {
  SetNonBlocking(client);
  netconn_set_nonblocking(remote.get(), 1);
  std::vector<std::uint8_t> up(16384), down;
  std::size_t upLen = 0, upOff = 0, downOff = 0;
  bool hostEof = false, tunEof = false, upShut = false, downShut = false, clientGone = false;
  for (;;) {
    // Tunnel to client.
    for (;;) {
      if (downOff == down.size() && !tunEof) {
        pbuf* p = nullptr;
        const err_t e = netconn_recv_tcp_pbuf(remote.get(), &p);
        if (e == ERR_WOULDBLOCK) break;
        if (e == ERR_CLSD) {
          tunEof = true;
          break;
        }
        if (e != ERR_OK || !p) return;
        down.resize(p->tot_len);
        pbuf_copy_partial(p, down.data(), p->tot_len, 0);
        pbuf_free(p);
        downOff = 0;
      }
      if (downOff == down.size()) break;
      const auto n = send(client, reinterpret_cast<const char*>(down.data() + downOff),
                          down.size() - downOff, kNoSignal);
      if (n < 0 && WouldBlock()) break;
      if (n <= 0) return;
      downOff += std::size_t(n);
    }
    if (tunEof && downOff == down.size() && !downShut) {
      shutdown(client, kShutWrite);
      downShut = true;
    }
    // Client to tunnel.
    for (;;) {
      if (upOff == upLen && !hostEof) {
        const auto n = recv(client, reinterpret_cast<char*>(up.data()), up.size(), 0);
        if (n < 0 && WouldBlock()) break;
        if (n < 0) return;
        if (n == 0) {
          hostEof = true;
          break;
        }
        upLen = std::size_t(n), upOff = 0;
      }
      if (upOff == upLen) break;
      std::size_t written = 0;
      const err_t e = netconn_write_partly(remote.get(), up.data() + upOff, upLen - upOff,
                                           NETCONN_COPY | NETCONN_DONTBLOCK, &written);
      if (e != ERR_OK && e != ERR_WOULDBLOCK) return;
      upOff += written;
      if (written == 0) break;
    }
    if (hostEof && upOff == upLen && !upShut) {
      if (netconn_shutdown(remote.get(), 0, 1) != ERR_OK) return;
      upShut = true;
    }
    if (upShut && downShut) return;
    short want = 0;
    if (!hostEof && upOff == upLen) want |= POLLIN;
    if (downOff < down.size()) want |= POLLOUT;
    if (clientGone) want = 0;
    PollFd got{};
    if (!Wait(client, want, remote, &got)) return;
    if (got.revents & POLLERR) return;
    // Hung up while we wait only for the tunnel: stop watching the client until it matters.
    if ((got.revents & POLLHUP) && !(got.revents & (POLLIN | POLLOUT))) clientGone = true;
  }
}

}  // namespace ovawg
