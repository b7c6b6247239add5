// BufferedReader.
#include "tessik/common/buf/buffered_reader.h"

#include "tessik/common/buf/copy.h"

namespace tessik::buf {

BufferedReader::BufferedReader(std::shared_ptr<Reader> reader, MultiBuffer lookAhead, Splitter splitter)
    : reader_(std::move(reader)), lookAhead_(std::move(lookAhead)), splitter_(std::move(splitter)) {
  if (!splitter_) splitter_ = [](MultiBuffer mb, std::span<std::uint8_t> out) { return SplitBytes(std::move(mb), out); };
}

awaitable<ReadResult> BufferedReader::ReadMultiBuffer() {
  if (!lookAhead_.IsEmpty()) {
    MultiBuffer mb = std::move(lookAhead_);
    lookAhead_ = MultiBuffer();
    co_return ReadResult{std::move(mb), {}};
  }
  ReadResult r = co_await reader_->ReadMultiBuffer();
  co_return r;
}

awaitable<Error> BufferedReader::fill() {
  if (!lookAhead_.IsEmpty()) co_return Error();
  ReadResult r = co_await reader_->ReadMultiBuffer();
  if (r.mb.IsEmpty()) co_return r.err;
  lookAhead_ = std::move(r.mb);
  co_return Error();
}

awaitable<net::IoResult> BufferedReader::ReadSome(std::span<std::uint8_t> out) {
  if (out.empty()) co_return net::IoResult{};
  if (Error e = co_await fill()) co_return net::IoResult{0, e};
  auto [rest, n] = splitter_(std::move(lookAhead_), out);
  lookAhead_ = std::move(rest);
  co_return net::IoResult{static_cast<std::size_t>(n), {}};
}

awaitable<ReadResult> BufferedReader::ReadAtMost(std::int32_t n) {
  if (Error e = co_await fill()) co_return ReadResult{{}, e};
  auto [rest, front] = SplitSize(std::move(lookAhead_), n);
  lookAhead_ = std::move(rest);
  co_return ReadResult{std::move(front), {}};
}

awaitable<std::pair<std::int64_t, Error>> BufferedReader::WriteTo(Writer& writer) {
  std::int64_t total = 0;
  if (!lookAhead_.IsEmpty()) {
    MultiBuffer mb = std::move(lookAhead_);
    lookAhead_ = MultiBuffer();
    total = mb.Len();
    if (Error e = co_await writer.WriteMultiBuffer(std::move(mb))) co_return std::pair<std::int64_t, Error>(0, e);
  }
  SizeCounter size;
  std::vector<DataHandler> handlers;  // no braced list here: g++ 12 miscompiles one across co_await
  handlers.push_back(CountSize(&size));
  Error e = co_await Copy(*reader_, writer, std::move(handlers));
  co_return std::pair<std::int64_t, Error>(total + size.Size, e);
}

}  // namespace tessik::buf
