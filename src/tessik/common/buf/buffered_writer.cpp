// BufferedWriter.
#include "tessik/common/buf/buffered_writer.h"

#include "tessik/common/buf/copy.h"

namespace tessik::buf {

BufferedWriter::BufferedWriter(std::shared_ptr<Writer> writer)
    : writer_(std::move(writer)), bytesWriter_(dynamic_cast<net::ByteWriter*>(writer_.get())) {}

namespace {
// What a buffer starts with when the first bytes are few: a protocol header waiting for the first
// payload (up to half a second) is a few dozen bytes, and every connection being opened holds one.
constexpr std::int32_t kSmallBuffer = 2048;
}  // namespace

// A small buffer first, moved into a full one before a write would fill it: a small buffer never
// fills, so what leaves (a full buffer, or all there is at a flush) is what it would have been
// with a full buffer from the start.
void BufferedWriter::reserve(std::size_t n) {
  if (!buffer_.HasStorage()) {
    buffer_ = n < static_cast<std::size_t>(kSmallBuffer) ? Buffer::NewWithSize(kSmallBuffer) : Buffer::New();
    return;
  }
  if (buffer_.Cap() < kSize && static_cast<std::size_t>(buffer_.Available()) <= n) {
    Buffer full = Buffer::New();
    (void)full.Write(buffer_.Bytes());
    buffer_ = std::move(full);
  }
}

awaitable<Error> BufferedWriter::flushLocked() {
  if (!buffer_.HasStorage()) co_return Error();
  Buffer b = std::move(buffer_);
  if (b.IsEmpty()) co_return Error();
  if (bytesWriter_ != nullptr) {
    net::IoResult r = co_await net::WriteAllBytes(*bytesWriter_, b.Bytes());
    co_return r.err;
  }
  Error e = co_await writer_->WriteMultiBuffer(MultiBuffer(std::move(b)));
  co_return e;
}

awaitable<net::IoResult> BufferedWriter::Write(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) co_return net::IoResult{};
  signal::AsyncLockGuard lock(mu_);
  if (Error e = co_await lock.Lock()) co_return net::IoResult{0, e};
  if (!buffered_ && bytesWriter_ != nullptr) {
    net::IoResult r = co_await net::WriteAllBytes(*bytesWriter_, bytes);
    co_return r;
  }
  std::size_t taken = 0;
  while (taken < bytes.size()) {
    reserve(bytes.size() - taken);
    WriteResult w = buffer_.Write(bytes.subspan(taken));
    taken += static_cast<std::size_t>(w.n);
    if (!buffered_ || buffer_.IsFull()) {
      if (Error e = co_await flushLocked()) co_return net::IoResult{taken, e};
    }
  }
  co_return net::IoResult{taken, {}};
}

awaitable<net::IoResult> BufferedWriter::WriteAll(std::span<const boost::asio::const_buffer> pieces) {
  net::IoResult total;
  for (const auto& p : pieces) {
    net::IoResult r = co_await Write({static_cast<const std::uint8_t*>(p.data()), p.size()});
    total.n += r.n;
    if (r.err) {
      total.err = r.err;
      break;
    }
  }
  co_return total;
}

awaitable<Error> BufferedWriter::WriteMultiBuffer(MultiBuffer mb) {
  if (mb.IsEmpty()) co_return Error();
  signal::AsyncLockGuard lock(mu_);
  if (Error e = co_await lock.Lock()) co_return e;
  if (!buffered_) {
    Error e = co_await writer_->WriteMultiBuffer(std::move(mb));
    co_return e;
  }
  for (auto& b : mb) {
    auto content = b.Bytes();
    while (!content.empty()) {
      reserve(content.size());
      WriteResult w = buffer_.Write(content);
      content = content.subspan(static_cast<std::size_t>(w.n));
      if (buffer_.IsFull()) {
        if (Error e = co_await flushLocked()) co_return e;  // the rest of mb goes with it
      }
    }
    b.Release();
  }
  if (flushNext_.exchange(false)) {
    buffered_ = false;
    Error e = co_await flushLocked();
    co_return e;
  }
  co_return Error();
}

awaitable<Error> BufferedWriter::SetBuffered(bool buffered) {
  signal::AsyncLockGuard lock(mu_);
  if (Error e = co_await lock.Lock()) co_return e;
  buffered_ = buffered;
  if (buffered) co_return Error();
  Error e = co_await flushLocked();
  co_return e;
}

awaitable<Error> BufferedWriter::Flush() {
  signal::AsyncLockGuard lock(mu_);
  if (Error e = co_await lock.Lock()) co_return e;
  Error e = co_await flushLocked();
  co_return e;
}

awaitable<Error> BufferedWriter::Close() {
  {
    signal::AsyncLockGuard lock(mu_);
    if (Error e = co_await lock.Lock()) co_return e;
    if (Error e = co_await flushLocked()) co_return e;
  }
  CloseIfPossible(writer_.get());
  co_return Error();
}

awaitable<std::pair<std::int64_t, Error>> BufferedWriter::ReadFrom(Reader& reader) {
  if (Error e = co_await SetBuffered(false)) co_return std::pair<std::int64_t, Error>(0, e);
  SizeCounter size;
  std::vector<DataHandler> handlers;  // no braced list here: g++ 12 miscompiles one across co_await
  handlers.push_back(CountSize(&size));
  Error e = co_await Copy(reader, *this, std::move(handlers));
  co_return std::pair<std::int64_t, Error>(size.Size, e);
}

}  // namespace tessik::buf
