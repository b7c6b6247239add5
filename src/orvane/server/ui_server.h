// The loopback HTTP/1.1 server of the window's page: one thread per connection (the bridge's
// `api` may wait 40 s while the page keeps polling), requests only for our own Host.
//
// Any local program can connect, so what a peer can hold is bounded: a request must arrive whole
// within kRequestDeadline of its first byte, a connection waits at most kIdleDeadline for a
// request, a response must be taken within kWriteDeadline, and at most kMaxConnections are open.
// At the cap a newcomer takes the slot of the connection that has waited longest for a request
// (one that never completed a request goes first); requests being handled are never cut, so the
// page's calls get through however many half-open connections a program holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

// Only the first 1 MiB of a request body is kept; a body announced longer is never read.
inline constexpr size_t kMaxBodyBytes = 1048576;

inline constexpr std::chrono::seconds kRequestDeadline{5};
inline constexpr std::chrono::seconds kIdleDeadline{10};
inline constexpr std::chrono::seconds kWriteDeadline{10};
inline constexpr int kMaxConnections = 64;

struct UiRequest {
  std::string method;
  std::string path;         // percent-decoded, without the query
  std::string token;        // the X-OV-Token header
  std::string body;         // at most kMaxBodyBytes
  bool bodyTruncated = false;  // the body was longer (and is then not read at all when announced so)
};

struct UiResponse {
  int status = 200;
  std::string contentType;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

using UiHandler = std::function<UiResponse(const UiRequest&)>;

// Sees a request before its body is read (`body` empty): a response refuses the request with it,
// and the body is never read; nullopt lets the request go on to the handler.
using UiGate = std::function<std::optional<UiResponse>(const UiRequest& head)>;

class UiServer {
 public:
  // Opens the listener on 127.0.0.1 with a port the system chooses; nullptr and *error on failure.
  static std::unique_ptr<UiServer> Listen(std::string* error);
  virtual ~UiServer() = default;

  virtual uint16_t port() const = 0;
  // "127.0.0.1:<port>", the only Host header the server answers.
  virtual std::string hostPort() const = 0;
  // Starts accepting in a thread of its own.
  virtual void Serve(UiHandler handler, UiGate gate = {}) = 0;
  // Stops accepting, ends open connections and waits up to the given time for their threads;
  // false when some are still busy.
  virtual bool Stop(std::chrono::milliseconds wait) = 0;
};

// A response with status 403 and the plain body "forbidden".
UiResponse forbidden();

// A response with the given status, content type and body.
UiResponse makeResponse(int status, std::string contentType, std::string body);

}  // namespace orvane
