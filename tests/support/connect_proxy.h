// A loopback HTTP proxy that understands only CONNECT, standing in for the tunnel's HTTP
// listener: every target is reached on 127.0.0.1 at the requested port. Counts its tunnels.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace orvane::testing {

class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;
  uint16_t port() const { return port_; }
  int tunnels() const { return tunnels_.load(); }

 private:
  void run();
  void serve(int fd);

  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> tunnels_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace orvane::testing
