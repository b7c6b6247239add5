// ConnStream: the bytes read from a client connection but not yet used by a handshake or a
// parser, the reads that add to them, and a read deadline that closes the connection when it
// passes; PrefixedReader hands what is left to a link before the connection's own reader.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "tessik/common/buf/io.h"
#include "tessik/common/net/conn.h"

namespace tessik::proxy {

class ConnStream {
 public:
  ConnStream(std::shared_ptr<net::Conn> conn, std::vector<std::uint8_t> first = {});
  ~ConnStream();

  const std::shared_ptr<net::Conn>& Conn() const { return conn_; }
  std::span<const std::uint8_t> Pending() const { return pending_; }
  void Consume(std::size_t n);
  // One read of up to max bytes appended to the pending bytes. End of stream is Eof; a read cut
  // off by the deadline is ReadTimeout.
  boost::asio::awaitable<Error> ReadMore(std::size_t max = 8192);
  // The pending bytes as buffers (none when empty); Pending() is empty afterwards.
  buf::MultiBuffer TakePending();

  // Closes the connection when d passes before ClearDeadline; the executor runs the timer.
  void SetDeadline(boost::asio::any_io_executor ex, std::chrono::nanoseconds d);
  void ClearDeadline();
  bool DeadlineExpired() const;

 private:
  struct Timer;
  std::shared_ptr<net::Conn> conn_;
  std::vector<std::uint8_t> pending_;
  std::shared_ptr<Timer> timer_;
};

// Writes all of the text to the connection.
boost::asio::awaitable<Error> WriteAll(net::Conn& conn, std::span<const std::uint8_t> bytes);
boost::asio::awaitable<Error> WriteAll(net::Conn& conn, std::string_view text);

// Yields prefix first, then whatever the inner reader yields.
class PrefixedReader final : public buf::Reader, public buf::Holder {
 public:
  PrefixedReader(buf::MultiBuffer prefix, std::shared_ptr<buf::Reader> inner)
      : prefix_(std::move(prefix)), inner_(std::move(inner)) {}
  buf::awaitable<buf::ReadResult> ReadMultiBuffer() override;
  // The prefix left, then what the inner reader holds.
  buf::awaitable<buf::Held> TakeHeld() override;

 private:
  buf::MultiBuffer prefix_;
  std::shared_ptr<buf::Reader> inner_;
};

}  // namespace tessik::proxy
