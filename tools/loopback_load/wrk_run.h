// Runs the wrk load generator against a loopback port and reads its summary. wrk speaks no proxy
// protocol, so a run through a plain HTTP proxy sets the request target itself: an absolute URL
// in the request line (through a small Lua script) and the origin's Host header.
#pragma once

#include <cstdint>
#include <string>

namespace loopback_load {

struct WrkOptions {
  std::uint16_t connectPort = 0;  // wrk connects to 127.0.0.1:connectPort
  std::string target = "/";       // request target: a path, or an absolute URL for a proxy
  std::string host;               // Host header; wrk's own (the connect address) when empty
  bool proxyKeepAlive = false;    // send "Proxy-Connection: keep-alive"
  bool countNon2xx = false;       // count every status outside 200-299 (wrk itself counts >= 400)
  int threads = 2;
  int connections = 32;
  int seconds = 3;
  int timeoutSeconds = 10;        // per request, before wrk counts it as a time-out
  std::string program = "wrk";
};

struct WrkResult {
  bool ok = false;          // wrk ran and its summary was read
  std::string error;        // why not
  std::uint64_t requests = 0;
  std::uint64_t bytes = 0;
  std::uint64_t connectErrors = 0, readErrors = 0, writeErrors = 0, statusErrors = 0, timeouts = 0;
  std::uint64_t non2xx = 0;  // only with countNon2xx
  std::uint64_t durationUs = 0;
  std::string output;        // wrk's standard output, for failure messages

  double RequestsPerSecond() const { return durationUs ? requests * 1e6 / static_cast<double>(durationUs) : 0; }
  std::uint64_t SocketErrors() const { return connectErrors + readErrors + writeErrors + timeouts; }
};

WrkResult RunWrk(const WrkOptions& options);

}  // namespace loopback_load
