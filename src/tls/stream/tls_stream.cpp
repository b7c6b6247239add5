// TLS over a TCP socket: the byte-moving loop around the engine.
#include "tls/stream/tls_stream.h"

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

}  // namespace

TlsStream::TlsStream(asio::ip::tcp::socket socket, std::unique_ptr<Connection> connection)
    : socket_(std::move(socket)), conn_(std::move(connection)) {}

TlsStream::~TlsStream() = default;

asio::awaitable<Status> TlsStream::flush() {
  Bytes out = conn_->TakeOutput();
  if (out.empty()) co_return Ok{};
  boost::system::error_code ec;
  co_await asio::async_write(socket_, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ioError(ec);
  co_return Ok{};
}

asio::awaitable<Status> TlsStream::readExactly(std::size_t n) {
  readBuf_.resize(n);
  boost::system::error_code ec;
  co_await asio::async_read(socket_, asio::buffer(readBuf_), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ioError(ec);
  conn_->Feed(readBuf_);
  co_return Ok{};
}

asio::awaitable<Status> TlsStream::readAvailable() {
  boost::system::error_code ec;
  // A connection with nothing to read waits without its read buffer (nor the engine's empty
  // input buffers), so an idle one holds none; while data keeps arriving the buffers stay.
  const bool known = std::exchange(socketReadable_, false);
  if (!known && socket_.available(ec) == 0 && !ec) {
    Bytes().swap(readBuf_);
    conn_->ReleaseIdleBuffers();
    co_await socket_.async_wait(asio::ip::tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ioError(ec);
  }
  readBuf_.resize(kReadChunk);
  std::size_t n =
      co_await socket_.async_read_some(asio::buffer(readBuf_), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ioError(ec);
  conn_->Feed(ByteSpan(readBuf_).first(n));
  co_return Ok{};
}

asio::awaitable<void> TlsStream::WaitReadable() {
  if (conn_->readable() || conn_->error() || conn_->peerClosed() || conn_->detached() || conn_->BytesNeeded() == 0)
    co_return;
  boost::system::error_code ec;
  if (socket_.available(ec) == 0 && !ec) {
    Bytes().swap(readBuf_);
    conn_->ReleaseIdleBuffers();
    co_await socket_.async_wait(asio::ip::tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  }
  socketReadable_ = !ec;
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
  Status f = co_await flush();  // KeyUpdate answers, alerts
  if (!p) co_return p;
  co_return f;
}

asio::awaitable<Result<std::size_t>> TlsStream::ReadSome(std::span<std::uint8_t> out) {
  for (;;) {
    if (conn_->readable()) co_return conn_->Read(out);
    if (conn_->error()) co_return *conn_->error();
    if (conn_->peerClosed()) co_return std::size_t{0};
    // A detached connection reads nothing more; the raw bytes belong to whoever detached it.
    if (conn_->detached()) co_return std::size_t{0};
    if (conn_->BytesNeeded() == 0) {
      Status p = conn_->ProcessOneRecord();
      Status f = co_await flush();
      if (!p) co_return p.error();
      if (!f) co_return f.error();
      continue;
    }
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
