// The "real site" behind the tunnel servers' server name: an HTTPS server on loopback with a
// certificate from the test CA, speaking HTTP/2 (nghttp2) and HTTP/1.1, serving a few linked
// pages. A REALITY server relays every hello it refuses here, so a client that is not a tunnel
// client meets an ordinary web site — and a REALITY client meeting it starts its spider.
#pragma once

#include <memory>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace devstack {

struct RealSiteRequest {
  std::string protocol;  // "h2" or "http/1.1"
  std::string method, path;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order

  std::string header(const std::string& lowerName) const;
};

class RealSite {
 public:
  RealSite() = default;
  RealSite(const RealSite&) = delete;
  RealSite& operator=(const RealSite&) = delete;
  // Stops accepting, shuts the connections in flight and waits (at most 5 s) for their threads.
  ~RealSite();

  bool start(const std::string& certPem, const std::string& keyPem, std::uint16_t port, std::string& err);
  std::uint16_t port() const { return port_; }
  void stop();

  // The last 500 requests seen, oldest first.
  std::vector<RealSiteRequest> requests() const;
  void clearRequests();

  // The page for a path (status and HTML); what both protocols serve.
  static std::pair<int, std::string> Page(const std::string& path);

  struct State;

 private:
  std::shared_ptr<State> st_;
  std::uint16_t port_ = 0;
};

}  // namespace devstack
