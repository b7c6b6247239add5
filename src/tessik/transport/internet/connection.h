// Connection: what every dial returns and every listener hands out, the core's byte-stream
// interface under the transport's name; CounterConnection counts the bytes through one.
#pragma once

#include <memory>

#include "tessik/app/stats/counter.h"
#include "tessik/common/net/conn.h"

namespace tessik::internet {

using Connection = net::Conn;

// Wraps and owns another connection; reads add to ReadCounter, writes to WriteCounter (either may
// be none). Everything else forwards, the raw socket included, so the Vision flow can look
// through the wrapper and take the counters with it.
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
  boost::asio::ip::tcp::socket* RawSocket() override { return Connection_->RawSocket(); }

  const std::shared_ptr<Connection>& Inner() const { return Connection_; }

 private:
  std::shared_ptr<Connection> Connection_;

 public:
  const std::shared_ptr<stats::Counter> ReadCounter;
  const std::shared_ptr<stats::Counter> WriteCounter;
};

}  // namespace tessik::internet
