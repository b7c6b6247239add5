// TLS over a TCP socket: the byte-moving loop around the engine.
#include "tls/stream/tls_stream.h"

#include <algorithm>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <utility>

namespace orvane::tls {
namespace {

namespace asio = boost::asio;

Error ioError(const boost::system::error_code& ec) {
  return MakeError(AlertDescription::kInternalError, "i/o: " + ec.message());
}

constexpr std::size_t kReadChunk = 16 * 1024 + 512;
// A busy stream reads what its socket holds, up to this much: a few records per system call.
constexpr std::size_t kReadMost = 64 * 1024;

}  // namespace

TlsStream::TlsStream(asio::ip::tcp::socket socket, std::unique_ptr<Connection> connection)
    : socket_(std::move(socket)), conn_(std::move(connection)), written_(socket_.get_executor()) {
  written_.expires_at(asio::steady_timer::time_point::max());
}

TlsStream::~TlsStream() = default;

asio::awaitable<Status> TlsStream::flush(bool waitForIt) {
  boost::system::error_code ec;
  while (writing_) {
    if (!waitForIt) co_return Ok{};
    co_await written_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (writeFailed_) co_return *writeFailed_;
  writing_ = true;
  for (;;) {
    Bytes out = conn_->TakeOutput();
    if (out.empty()) break;
    co_await asio::async_write(socket_, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      writeFailed_ = ioError(ec);
      break;
    }
  }
  writing_ = false;
  written_.cancel();
  if (writeFailed_) co_return *writeFailed_;
  co_return Ok{};
}

asio::awaitable<Status> TlsStream::readExactly(std::size_t n) {
  auto room = conn_->InputRoom(n);
  boost::system::error_code ec;
  std::size_t got =
      co_await asio::async_read(socket_, asio::buffer(room.data(), n), asio::redirect_error(asio::use_awaitable, ec));
  conn_->CommitInput(got);
  if (ec) co_return ioError(ec);
  co_return Ok{};
}

asio::awaitable<Status> TlsStream::readAvailable() {
  boost::system::error_code ec;
  // A connection with nothing to read waits without its read buffer (nor the engine's empty
  // input buffers), so an idle one holds none; while data keeps arriving the buffers stay.
  // What WaitReadable saw on the socket saves asking again.
  const bool known = std::exchange(socketReadable_, false);
  std::size_t held = std::exchange(socketHeld_, 0);
  if (!known) held = socket_.available(ec);
  if (!known && held == 0 && !ec) {
    conn_->ReleaseIdleBuffers();
    co_await socket_.async_wait(asio::ip::tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ioError(ec);
    held = socket_.available(ec);
  }
  // Straight into the engine's input, as much as the socket holds (a record at least).
  auto room = conn_->InputRoom(std::clamp(held, kReadChunk, kReadMost));
  std::size_t n = co_await socket_.async_read_some(asio::buffer(room.data(), room.size()),
                                                   asio::redirect_error(asio::use_awaitable, ec));
  conn_->CommitInput(ec ? 0 : n);
  if (ec) co_return ioError(ec);
  co_return Ok{};
}

asio::awaitable<void> TlsStream::WaitReadable() {
  if (conn_->readable() || conn_->error() || conn_->peerClosed() || conn_->detached() || conn_->BytesNeeded() == 0)
    co_return;
  boost::system::error_code ec;
  std::size_t held = socket_.available(ec);
  if (held == 0 && !ec) {
    conn_->ReleaseIdleBuffers();
    co_await socket_.async_wait(asio::ip::tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) held = socket_.available(ec);
  }
  socketReadable_ = !ec;
  socketHeld_ = ec ? 0 : held;
}

asio::awaitable<Status> TlsStream::Handshake() {
  for (;;) {
    Status s = co_await flush();
    if (!s) co_return s;
    if (conn_->error()) co_return *conn_->error();
    if (conn_->handshakeDone()) co_return Ok{};
    // During the handshake reading ahead is harmless: whatever follows stays buffered, undecrypted.
    s = co_await readAvailable();
    if (!s) co_return s;
    Status p = conn_->Process();
    Status f = co_await flush();  // the alert of a failure goes out too
    if (!p) co_return p;
    if (!f) co_return f;
  }
}

asio::awaitable<Status> TlsStream::ReadOneRecord() {
  while (std::size_t need = conn_->BytesNeeded()) {
    Status s = co_await readExactly(need);
    if (!s) co_return s;
  }
  Status p = conn_->ProcessOneRecord();
  Status f = co_await flush(false);  // KeyUpdate answers, alerts
  if (!p) co_return p;
  co_return f;
}

asio::awaitable<Result<std::size_t>> TlsStream::ReadSome(std::span<std::uint8_t> out) {
  co_return co_await ReadSomeV(std::span<const std::span<std::uint8_t>>(&out, 1));
}

asio::awaitable<Result<std::size_t>> TlsStream::ReadSomeV(std::span<const std::span<std::uint8_t>> outs) {
  for (;;) {
    Result<std::size_t> r = conn_->ReadV(outs);
    if (conn_->hasOutput()) {
      Status f = co_await flush(false);  // KeyUpdate answers, alerts
      if (r && !f) co_return f.error();
    }
    if (!r) co_return r.error();
    // Data, or buffers without room for the data that is there.
    if (*r || conn_->readable()) co_return *r;
    if (conn_->error()) co_return *conn_->error();
    if (conn_->peerClosed()) co_return std::size_t{0};
    // A detached connection reads nothing more; the raw bytes belong to whoever detached it.
    if (conn_->detached()) co_return std::size_t{0};
    if (conn_->BytesNeeded() == 0) continue;  // a record without application data was handled
    Status s = co_await readAvailable();
    if (!s) {
      // A TCP close without close_notify is a truncation, not a clean end (RFC 8446 §6.1).
      co_return s.error();
    }
  }
}

asio::awaitable<Status> TlsStream::Write(ByteSpan data) {
  Status s = conn_->Write(data);
  if (!s) co_return s;
  Status f = co_await flush();
  co_return f;
}

asio::awaitable<Status> TlsStream::WriteV(std::span<const ByteSpan> data) {
  Status s = conn_->WriteV(data);
  if (!s) co_return s;
  Status f = co_await flush();
  co_return f;
}

asio::awaitable<Status> TlsStream::KeyUpdate(bool requestPeerUpdate) {
  Status s = conn_->KeyUpdate(requestPeerUpdate);
  if (!s) co_return s;
  Status f = co_await flush();
  co_return f;
}

asio::awaitable<void> TlsStream::Close() {
  if (!conn_->detached()) {
    conn_->Close();
    co_await flush();
    boost::system::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }
}

}  // namespace orvane::tls
