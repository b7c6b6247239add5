// Readers and writers over a connection.
#include "tessik/common/buf/readers.h"

#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include "tessik/common/env/env.h"

namespace tessik::buf {

namespace asio = boost::asio;

awaitable<ReadResult> SingleReader::ReadMultiBuffer() {
  Buffer b = Buffer::New();
  net::IoResult r = co_await conn_->ReadSome(b.Room());
  if (r.n == 0) co_return ReadResult{{}, r.err ? r.err : Error::Eof()};
  (void)b.Commit(static_cast<std::int32_t>(r.n));
  if (counter_) counter_->Add(static_cast<std::int64_t>(r.n));
  co_return ReadResult{MultiBuffer(std::move(b)), r.err};
}

awaitable<ReadResult> ReadVReader::ReadMultiBuffer() {
  asio::ip::tcp::socket* sock = conn_->RawSocket();
  if (alloc_ == 1 || sock == nullptr) {
    Buffer b = Buffer::New();
    net::IoResult r = co_await conn_->ReadSome(b.Room());
    if (r.n == 0) co_return ReadResult{{}, r.err ? r.err : Error::Eof()};
    (void)b.Commit(static_cast<std::int32_t>(r.n));
    if (b.IsFull()) alloc_ = 2;
    if (counter_) counter_->Add(static_cast<std::int64_t>(r.n));
    co_return ReadResult{MultiBuffer(std::move(b)), r.err};
  }
  MultiBuffer mb;
  std::array<asio::mutable_buffer, 8> views;
  for (int i = 0; i < alloc_; ++i) {
    mb.PushBack(Buffer::New());
    auto room = mb[i].Room();
    views[i] = asio::buffer(room.data(), room.size());
  }
  auto [ec, n] = co_await sock->async_read_some(std::span(views.data(), static_cast<std::size_t>(alloc_)),
                                                asio::as_tuple(asio::use_awaitable));
  if (n == 0) co_return ReadResult{{}, ec ? Error::FromCode(ec) : Error::Eof()};
  MultiBuffer out;
  std::size_t left = n;
  int used = 0;
  for (auto& b : mb) {
    if (left == 0) break;
    std::size_t take = std::min<std::size_t>(left, kSize);
    (void)b.Commit(static_cast<std::int32_t>(take));
    left -= take;
    out.PushBack(std::move(b));
    ++used;
  }
  if (counter_) counter_->Add(static_cast<std::int64_t>(n));
  alloc_ = used < alloc_ ? std::max(used, 1) : std::min(alloc_ * 2, 8);
  co_return ReadResult{std::move(out), ec ? Error::FromCode(ec) : Error()};
}

std::shared_ptr<Reader> NewReader(std::shared_ptr<net::Conn> conn, std::shared_ptr<stats::Counter> counter) {
  if (env::ReadvEnabled() && conn->RawSocket() != nullptr) {
    return std::make_shared<ReadVReader>(std::move(conn), std::move(counter));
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
  if (counter_ && r.n > 0) counter_->Add(static_cast<std::int64_t>(r.n));
  co_return r.err;
}

std::shared_ptr<Writer> NewWriter(std::shared_ptr<net::Conn> conn, std::shared_ptr<stats::Counter> counter) {
  return std::make_shared<BufferToBytesWriter>(std::move(conn), std::move(counter));
}

awaitable<Error> Discard::WriteMultiBuffer(MultiBuffer mb) { co_return Error(); }

}  // namespace tessik::buf
