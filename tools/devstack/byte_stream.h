// A blocking byte stream, the seam between the tunnel server's layers: the security layer (a TLS
// server session, or a plain socket in tests) hands one of these to the proxy protocol it carries.
// Every call blocks its connection's thread; the devstack runs one thread per connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace devstack {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Up to n bytes; 0 at the peer's end of stream, -1 on an error.
  virtual long Read(std::uint8_t* out, std::size_t n) = 0;
  // All n bytes or false.
  virtual bool WriteAll(const std::uint8_t* data, std::size_t n) = 0;
  // Ends the sending direction (TLS: close_notify then a TCP half-close); reads go on.
  virtual void CloseWrite() = 0;
  // Ends both directions; a blocked Read on another thread returns.
  virtual void Close() = 0;

  // For a flow that leaves the security layer for the socket under it (Vision's direct copy).
  // LeaveReads: what the layer holds that was not read yet (plaintext first, then the bytes
  // received but not decrypted), after which Read reads the socket itself. LeaveWrites: the
  // layer writes nothing more (no record, no close_notify) and WriteAll writes the socket.
  // A stream without such a layer has nothing to leave.
  virtual std::vector<std::uint8_t> LeaveReads() { return {}; }
  virtual void LeaveWrites() {}
  // The reads will never leave the layer (no flow, or one that ended inside it): a layer may then
  // decrypt ahead of what was asked for.
  virtual void ReadsStayInLayer() {}
};

}  // namespace devstack
