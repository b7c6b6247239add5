// BufferedWriter.
#include "tessik/common/buf/buffered_writer.h"

#include "tessik/common/buf/copy.h"

namespace tessik::buf {

BufferedWriter::BufferedWriter(std::shared_ptr<Writer> writer)
    : writer_(std::move(writer)), bytesWriter_(dynamic_cast<net::ByteWriter*>(writer_.get())) {}

namespace {
// Below this, bytes buffered alone wait in a block of their own size: a protocol header waiting
// for the first payload (up to half a second) is a few dozen bytes, and every connection being
// opened holds one; a pooled buffer would stay in the pool after the burst that took it.
constexpr std::size_t kSmallHead = 2048;
}  // namespace

bool BufferedWriter::keepSmall(std::span<const std::uint8_t> bytes) {
  if (!buffered_ || buffer_.HasStorage() || head_.size() + bytes.size() >= kSmallHead) return false;
  head_.insert(head_.end(), bytes.begin(), bytes.end());
  return true;
}

// The small head moves into a full buffer before anything else is added to it, so what leaves (a
// full buffer, or all there is at a flush) is what it would have been with the buffer from the
// start.
void BufferedWriter::reserve() {
  if (buffer_.HasStorage()) return;
  buffer_ = Buffer::New();
  if (!head_.empty()) {
    (void)buffer_.Write(head_);
    std::vector<std::uint8_t>().swap(head_);
  }
}

awaitable<Error> BufferedWriter::flushLocked() {
  if (!head_.empty()) {  // then there is no buffer: reserve() would have moved the head into it
    std::vector<std::uint8_t> head;
    head.swap(head_);
    if (bytesWriter_ != nullptr) {
      net::IoResult r = co_await net::WriteAllBytes(*bytesWriter_, head);
      co_return r.err;
    }
    Buffer b = Buffer::New();
    (void)b.Write(head);
    Error e = co_await writer_->WriteMultiBuffer(MultiBuffer(std::move(b)));
    co_return e;
  }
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
  if (keepSmall(bytes)) co_return net::IoResult{bytes.size(), {}};
  std::size_t taken = 0;
  while (taken < bytes.size()) {
    reserve();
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
    if (keepSmall(content)) {
      b.Release();
      continue;
    }
    while (!content.empty()) {
      reserve();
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
