// Readers and writers over a connection.
#include "tessik/common/buf/readers.h"

#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#ifndef _WIN32
#include <sys/socket.h>
#include <sys/uio.h>
#endif

#include <array>
#include <cerrno>
#include <span>
#include <system_error>

#include "tessik/common/buf/byte_io.h"
#include "tessik/common/env/env.h"
#include "tessik/common/net/readable.h"
// The one transport type the reader and writer choice must see through (its counters must keep
// counting when its socket is used directly).
#include "tessik/transport/internet/connection.h"

namespace tessik::buf {

namespace asio = boost::asio;

SingleReader::SingleReader(std::shared_ptr<net::Conn> conn, std::shared_ptr<stats::Counter> counter)
    : conn_(std::move(conn)), counter_(std::move(counter)) {
  net::Conn* inner = conn_.get();
  auto* counting = dynamic_cast<internet::CounterConnection*>(inner);
  if (counting) inner = counting->Inner().get();
  waiter_ = dynamic_cast<net::ReadableWaiter*>(inner);
  scatter_ = dynamic_cast<net::ScatterReader*>(inner);
  if (scatter_ && counting) scatterCounter_ = counting->ReadCounter;
}

awaitable<ReadResult> SingleReader::ReadMultiBuffer() {
  // A connection that can wait for data without a buffer does so first, so a long wait holds none.
  if (waiter_) co_await waiter_->WaitReadable();
  if (scatter_) {
    constexpr std::size_t kMost = 8;
    const std::size_t offered = scatter_->ReadsAhead() ? scatterBuffers_ : 2;
    MultiBuffer mb;
    std::array<std::span<std::uint8_t>, kMost> rooms;
    for (std::size_t i = 0; i < offered; ++i) {
      mb.PushBack(Buffer::New());
      rooms[i] = mb[i].Room();
    }
    net::IoResult r = co_await scatter_->ReadSomeV(std::span<const std::span<std::uint8_t>>(rooms.data(), offered));
    if (r.n == 0) co_return ReadResult{{}, r.err ? r.err : Error::Eof()};
    std::size_t left = r.n, used = 0;
    for (std::size_t i = 0; i < offered && left > 0; ++i, ++used) {
      const std::size_t take = std::min(left, rooms[i].size());
      (void)mb[i].Commit(static_cast<std::int32_t>(take));
      left -= take;
    }
    // The buffers the read did not reach go back at once.
    while (mb.Size() > used) mb.Buffers().pop_back();
    scatterBuffers_ = used == offered ? std::min(offered * 2, kMost) : std::max<std::size_t>(used, 2);
    if (scatterCounter_) scatterCounter_->Add(static_cast<std::int64_t>(r.n));
    if (counter_) counter_->Add(static_cast<std::int64_t>(r.n));
    co_return ReadResult{std::move(mb), r.err};
  }
  Buffer b = Buffer::New();
  net::IoResult r = co_await conn_->ReadSome(b.Room());
  if (r.n == 0) co_return ReadResult{{}, r.err ? r.err : Error::Eof()};
  (void)b.Commit(static_cast<std::int32_t>(r.n));
  if (counter_) counter_->Add(static_cast<std::int64_t>(r.n));
  co_return ReadResult{MultiBuffer(std::move(b)), r.err};
}

awaitable<Held> SingleReader::TakeHeld() { co_return Held{{}, {}, counter_ == nullptr}; }

awaitable<Held> ReadVReader::TakeHeld() { co_return Held{{}, {}, counter_ == nullptr && extra_ == nullptr}; }

awaitable<ReadResult> PacketReader::ReadMultiBuffer() {
  for (int i = 0; i < 64; ++i) {
    Buffer b = Buffer::New();
    net::IoResult r = co_await ReadFromOnce(b, *conn_);
    if (!b.IsEmpty()) {
      if (counter_) counter_->Add(b.Len());
      co_return ReadResult{MultiBuffer(std::move(b)), r.err};
    }
    if (r.err) co_return ReadResult{{}, r.err};
  }
  co_return ReadResult{{}, Error::New("Reader returns too many empty payloads.")};
}

awaitable<ReadResult> ReadVReader::ReadMultiBuffer() {
  asio::ip::tcp::socket* sock = conn_->RawSocket();
  if (sock == nullptr) {
    Buffer b = Buffer::New();
    net::IoResult r = co_await conn_->ReadSome(b.Room());
    if (r.n == 0) co_return ReadResult{{}, r.err ? r.err : Error::Eof()};
    (void)b.Commit(static_cast<std::int32_t>(r.n));
    if (b.IsFull()) alloc_ = 2;
    count(r.n);
    co_return ReadResult{MultiBuffer(std::move(b)), r.err};
  }
  // The receive is tried at once without waiting; when the socket has nothing, the buffers go
  // back before the wait for data, so an idle connection holds none. A busy one makes the same
  // one receive per read as before.
  MultiBuffer mb;
#ifdef _WIN32
  // Winsock has no per-call "don't wait" flag: the socket's own non-blocking mode makes the
  // synchronous receive a try. Asio's overlapped reads and writes on it are not affected, and its
  // wait for readability is a zero-byte overlapped receive, which holds no buffer either.
  if (!sock->non_blocking()) {
    boost::system::error_code ec;
    sock->non_blocking(true, ec);
    if (ec) co_return ReadResult{{}, Error::FromCode(ec)};
  }
  std::array<asio::mutable_buffer, 8> views;
  std::size_t n = 0;
  for (;;) {
    mb = MultiBuffer();
    for (int i = 0; i < alloc_; ++i) mb.PushBack(Buffer::New());
    for (int i = 0; i < alloc_; ++i) {
      auto room = mb[i].Room();
      views[static_cast<std::size_t>(i)] = asio::mutable_buffer(room.data(), room.size());
    }
    boost::system::error_code ec;
    n = sock->receive(std::span<asio::mutable_buffer>(views.data(), static_cast<std::size_t>(alloc_)), 0, ec);
    if (ec == asio::error::eof) co_return ReadResult{{}, Error::Eof()};
    if (!ec) break;
    if (ec == asio::error::interrupted) continue;
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ReadResult{{}, Error::FromCode(ec)};
    mb = MultiBuffer();
    auto [wec] = co_await sock->async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return ReadResult{{}, Error::FromCode(wec)};
  }
#else
  std::array<iovec, 8> views;
  ssize_t n = -1;
  for (;;) {
    mb = MultiBuffer();
    for (int i = 0; i < alloc_; ++i) mb.PushBack(Buffer::New());
    for (int i = 0; i < alloc_; ++i) {
      auto room = mb[i].Room();
      views[static_cast<std::size_t>(i)] = iovec{room.data(), room.size()};
    }
    msghdr m{};
    m.msg_iov = views.data();
    m.msg_iovlen = static_cast<std::size_t>(alloc_);
    n = ::recvmsg(sock->native_handle(), &m, MSG_DONTWAIT);
    if (n >= 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      co_return ReadResult{{}, Error::FromCode(std::error_code(errno, std::system_category()))};
    mb = MultiBuffer();
    auto [ec] = co_await sock->async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ReadResult{{}, Error::FromCode(ec)};
  }
#endif
  if (n == 0) co_return ReadResult{{}, Error::Eof()};
  MultiBuffer out;
  std::size_t left = static_cast<std::size_t>(n);
  int used = 0;
  for (auto& b : mb) {
    if (left == 0) break;
    std::size_t take = std::min<std::size_t>(left, kSize);
    (void)b.Commit(static_cast<std::int32_t>(take));
    left -= take;
    out.PushBack(std::move(b));
    ++used;
  }
  count(static_cast<std::size_t>(n));
  alloc_ = used < alloc_ ? std::max(used, 1) : std::min(alloc_ * 2, 8);
  co_return ReadResult{std::move(out), Error()};
}

void ReadVReader::count(std::size_t n) {
  if (counter_) counter_->Add(static_cast<std::int64_t>(n));
  if (extra_) extra_->Add(static_cast<std::int64_t>(n));
}

void BufferToBytesWriter::count(std::size_t n) {
  if (n == 0) return;
  if (counter_) counter_->Add(static_cast<std::int64_t>(n));
  if (extra_) extra_->Add(static_cast<std::int64_t>(n));
}

namespace {

struct Unwrapped {
  std::shared_ptr<net::Conn> inner;
  std::shared_ptr<stats::Counter> read, write;
};

Unwrapped unwrapCounting(const std::shared_ptr<net::Conn>& c) {
  if (auto* cc = dynamic_cast<internet::CounterConnection*>(c.get())) {
    return {cc->Inner(), cc->ReadCounter, cc->WriteCounter};
  }
  return {c, nullptr, nullptr};
}

}  // namespace

std::shared_ptr<Reader> NewReader(std::shared_ptr<net::Conn> conn, std::shared_ptr<stats::Counter> counter) {
  Unwrapped u = unwrapCounting(conn);
  if (u.inner->IsDatagram()) return std::make_shared<PacketReader>(std::move(conn), std::move(counter));
  if (env::ReadvEnabled() && u.inner->RawSocket() != nullptr) {
    return std::make_shared<ReadVReader>(std::move(u.inner), std::move(u.read), std::move(counter));
  }
  return std::make_shared<SingleReader>(std::move(conn), std::move(counter));
}

awaitable<Error> BufferToBytesWriter::WriteMultiBuffer(MultiBuffer mb) {
  cache_.clear();
  std::size_t total = 0;
  for (const auto& b : mb) {
    if (b.IsEmpty()) continue;
    cache_.push_back(asio::buffer(b.Bytes().data(), b.Bytes().size()));
    total += b.Bytes().size();
  }
  if (cache_.empty()) co_return Error();
  net::IoResult r = co_await conn_->WriteAll(cache_);
  count(r.n);
  co_return r.err;
}

awaitable<net::IoResult> BufferToBytesWriter::WriteAll(std::span<const asio::const_buffer> pieces) {
  net::IoResult r = co_await conn_->WriteAll(pieces);
  count(r.n);
  co_return r;
}

void BufferToBytesWriter::Close() { internet::CloseWrite(*conn_); }

awaitable<Error> SequentialWriter::WriteMultiBuffer(MultiBuffer mb) {
  auto [rest, err] = co_await WriteMultiBufferTo(*this, std::move(mb));
  co_return err;  // the rest is released here
}

awaitable<net::IoResult> SequentialWriter::WriteAll(std::span<const asio::const_buffer> pieces) {
  net::IoResult r = co_await conn_->WriteAll(pieces);
  if (counter_ && r.n > 0) counter_->Add(static_cast<std::int64_t>(r.n));
  co_return r;
}

void SequentialWriter::Close() { internet::CloseWrite(*conn_); }

std::shared_ptr<Writer> NewWriter(std::shared_ptr<net::Conn> conn, std::shared_ptr<stats::Counter> counter) {
  Unwrapped u = unwrapCounting(conn);
  if (u.inner->IsDatagram()) return std::make_shared<SequentialWriter>(std::move(conn), std::move(counter));
  if (u.inner->RawSocket() == nullptr) return std::make_shared<BufferToBytesWriter>(std::move(conn), std::move(counter));
  return std::make_shared<BufferToBytesWriter>(std::move(u.inner), std::move(u.write), std::move(counter));
}

awaitable<Error> Discard::WriteMultiBuffer(MultiBuffer mb) { co_return Error(); }

}  // namespace tessik::buf
