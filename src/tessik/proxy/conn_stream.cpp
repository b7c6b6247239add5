// Client connection reading for the proxy servers (see conn_stream.h).
#include "tessik/proxy/conn_stream.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

namespace tessik::proxy {

// Keeps client bytes that have arrived but are not yet used: ReadMore appends, Consume drops from
// the front, and TakePending hands over the rest, which a PrefixedReader can yield ahead of the
// connection's own reader. A deadline closes the connection from a timer handler, and ReadMore
// then reports the failed read as a time-out. The handler shares ownership of the Timer, so it can
// still set expired after ClearDeadline has dropped it.
struct ConnStream::Timer {
  explicit Timer(boost::asio::any_io_executor ex) : timer(ex) {}
  boost::asio::steady_timer timer;
  bool expired = false;
};

ConnStream::ConnStream(std::shared_ptr<net::Conn> conn, std::vector<std::uint8_t> first)
    : conn_(std::move(conn)), pending_(std::move(first)) {}

ConnStream::~ConnStream() { ClearDeadline(); }

void ConnStream::Consume(std::size_t n) {
  // The count is clamped: consuming 10 of 4 pending bytes empties the buffer.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(std::min(n, pending_.size())));
}

boost::asio::awaitable<Error> ConnStream::ReadMore(std::size_t max) {
  std::size_t old = pending_.size();
  // The room is made first and trimmed afterwards: with 5 bytes pending, a read of 100 leaves 105.
  // The read writes straight into pending_, so the vector must not change until it finishes.
  pending_.resize(old + max);
  auto r = co_await conn_->ReadSome(std::span<std::uint8_t>(pending_.data() + old, max));
  pending_.resize(old + r.n);
  if (r.n > 0) co_return Error();
  // Tested before r.err, because the read cut off by the closing has an error of its own.
  if (DeadlineExpired()) co_return Error::ReadTimeout();
  co_return r.err ? r.err : Error::Eof();
}

buf::MultiBuffer ConnStream::TakePending() {
  buf::MultiBuffer mb = buf::MergeBytes(buf::MultiBuffer(), pending_);
  // The handshake is over: its read buffer is not kept for the whole connection.
  std::vector<std::uint8_t>().swap(pending_);
  return mb;
}

void ConnStream::SetDeadline(boost::asio::any_io_executor ex, std::chrono::nanoseconds d) {
  ClearDeadline();
  timer_ = std::make_shared<Timer>(ex);
  timer_->timer.expires_after(d);
  std::weak_ptr<net::Conn> weakConn = conn_;
  timer_->timer.async_wait([t = timer_, weakConn](const boost::system::error_code& ec) {
    // A cancelled wait arrives with an error and must not close the connection.
    if (ec) return;
    t->expired = true;
    if (auto c = weakConn.lock()) c->Close();
  });
}

void ConnStream::ClearDeadline() {
  if (timer_) {
    timer_->timer.cancel();
    timer_.reset();
  }
}

bool ConnStream::DeadlineExpired() const { return timer_ && timer_->expired; }

boost::asio::awaitable<Error> WriteAll(net::Conn& conn, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) co_return Error();
  boost::asio::const_buffer piece(bytes.data(), bytes.size());
  auto r = co_await conn.WriteAll(std::span<const boost::asio::const_buffer>(&piece, 1));
  co_return r.err;
}

boost::asio::awaitable<Error> WriteAll(net::Conn& conn, std::string_view text) {
  return WriteAll(conn, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

buf::awaitable<buf::ReadResult> PrefixedReader::ReadMultiBuffer() {
  if (!prefix_.IsEmpty()) {
    buf::ReadResult r;
    r.mb = std::move(prefix_);
    // The reset makes the next call go to the inner reader, whatever the move left behind.
    prefix_ = buf::MultiBuffer();
    co_return r;
  }
  co_return co_await inner_->ReadMultiBuffer();
}

buf::awaitable<buf::Held> PrefixedReader::TakeHeld() {
  buf::MultiBuffer mb = std::move(prefix_);
  prefix_ = buf::MultiBuffer();
  buf::Held inner = co_await buf::TakeHeld(*inner_);
  mb.Append(std::move(inner.mb));
  inner.mb = std::move(mb);
  co_return inner;
}

}  // namespace tessik::proxy
