// The VLESS server side of the test world's tunnel servers: reads one request header from a byte
// stream (a decrypted TLS session, or a plain socket in tests), checks the user, answers, and
// relays to the requested target, which must be on loopback. Nothing is ever dialled elsewhere.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "byte_stream.h"
#include "vision_server.h"

namespace devstack {

struct VlessServerOptions {
  // Decides whether the 16-byte user id may use the server; an empty function refuses everyone.
  std::function<bool(const std::array<std::uint8_t, 16>&)> userAllowed;
  // Where connections with the Vision flow are counted; none: not counted.
  std::shared_ptr<VisionCounters> vision;
};

// One parsed request header.
struct VlessRequest {
  std::array<std::uint8_t, 16> user{};
  std::string flow;        // from the add-ons; empty when none
  std::uint8_t command = 0;  // 1 TCP, 2 UDP, 3 multiplexing
  std::uint16_t port = 0;
  std::string host;        // IPv4/IPv6 literal or domain; empty for command 3
  std::size_t length = 0;  // bytes the header took
};

enum class VlessParse { Ok, NeedMore, Bad };

// Parses a request header from the start of `in`. NeedMore: read more bytes and call again.
VlessParse ParseVlessRequest(std::span<const std::uint8_t> in, VlessRequest& out);

// True for 127.0.0.0/8, ::1, "localhost" and the test world's names "*.orvane.test" (any letter
// case; names are dialled at 127.0.0.1): the only targets the server dials.
bool IsLoopbackTarget(const std::string& host);

// Serves one connection (a request with the Vision flow gets its server side for TCP and XUDP):
// returns when both directions have ended (or at once on a refused or
// malformed request, having closed the stream). Blocks the calling thread.
void ServeVless(ByteStream& s, const VlessServerOptions& opts);

// A ByteStream over a connected socket it owns.
class SocketStream final : public ByteStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  ~SocketStream() override;
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;
  long Read(std::uint8_t* out, std::size_t n) override;
  bool WriteAll(const std::uint8_t* data, std::size_t n) override;
  void CloseWrite() override;
  void Close() override;

 private:
  int fd_;
};

// VLESS over plain TCP on 127.0.0.1, one thread per connection: the tunnel server without its
// security layer, for tests of the protocol alone. Stops (and waits for its connections) when
// destroyed.
class PlainVlessListener {
 public:
  struct State;
  PlainVlessListener() = default;
  ~PlainVlessListener();
  PlainVlessListener(const PlainVlessListener&) = delete;
  PlainVlessListener& operator=(const PlainVlessListener&) = delete;

  // Port 0: the system picks one.
  bool Start(VlessServerOptions opts, std::uint16_t port, std::string& err);
  std::uint16_t Port() const { return port_; }
  // Connections accepted so far.
  int Accepted() const;

 private:
  std::shared_ptr<State> state_;
  std::thread acceptThread_;
  std::uint16_t port_ = 0;
};

}  // namespace devstack
