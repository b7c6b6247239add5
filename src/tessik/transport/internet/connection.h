// Connection: what every dial returns and every listener hands out, the core's byte-stream
// interface under the transport's name; CounterConnection counts the bytes through one.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tessik/app/stats/counter.h"
#include "tessik/common/net/conn.h"

namespace tessik::internet {

using Connection = net::Conn;

// Wraps and owns another connection; reads add to ReadCounter, writes to WriteCounter (either may
// be none). It offers no raw socket of its own, so generic readers never read past the count;
// the Vision flow looks through it explicitly (Inner(), InnerRawSocket()) and takes the counters.
class CounterConnection final : public Connection {
 public:
  CounterConnection(std::shared_ptr<Connection> inner, std::shared_ptr<stats::Counter> readCounter,
                    std::shared_ptr<stats::Counter> writeCounter)
      : Connection_(std::move(inner)), ReadCounter(std::move(readCounter)), WriteCounter(std::move(writeCounter)) {}

  boost::asio::awaitable<net::IoResult> ReadSome(std::span<std::uint8_t> out) override;
  boost::asio::awaitable<net::IoResult> WriteAll(std::span<const boost::asio::const_buffer> pieces) override;
  void Close() override { Connection_->Close(); }
  net::Destination LocalAddr() const override { return Connection_->LocalAddr(); }
  net::Destination RemoteAddr() const override { return Connection_->RemoteAddr(); }
  boost::asio::ip::tcp::socket* RawSocket() override { return nullptr; }

  const std::shared_ptr<Connection>& Inner() const { return Connection_; }
  boost::asio::ip::tcp::socket* InnerRawSocket() { return Connection_->RawSocket(); }

 private:
  std::shared_ptr<Connection> Connection_;

 public:
  const std::shared_ptr<stats::Counter> ReadCounter;
  const std::shared_ptr<stats::Counter> WriteCounter;
};

// A connection secured by a TLS layer over a TCP socket that the Vision flow can leave: it drains
// the layer's buffers, stops its writes and goes on with the socket beneath.
class TlsLayered {
 public:
  virtual ~TlsLayered() = default;
  virtual boost::asio::ip::tcp::socket* UnderlyingSocket() = 0;
  // Read-and-clear: decrypted application data not yet read; record bytes received, not decrypted.
  virtual std::vector<std::uint8_t> TakeUnreadPlaintext() = 0;
  virtual std::vector<std::uint8_t> TakeUndecrypted() = 0;
  // From now on the layer writes nothing (no record, alert or close_notify); it may still read.
  virtual void DetachWrites() = 0;
  // The stream stays on the layer to its end (no flow will take its socket over), so a read may
  // decrypt further buffered records; by default a read decrypts one record, nothing beyond it.
  virtual void AllowReadAhead() {}
};

// The TCP socket under a connection, looking through counting wrappers (for a half-close or the
// Vision flow's direct copy); none for TLS and other layered connections.
boost::asio::ip::tcp::socket* RawSocketOf(Connection& conn);

// Ends the sending side of a TCP connection (shutdown for writing: the peer reads the end of
// stream and may go on sending); nothing for other connections.
void CloseWrite(Connection& conn);

}  // namespace tessik::internet
