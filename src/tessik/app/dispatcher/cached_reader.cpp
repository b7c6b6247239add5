// CachedReader.
#include "tessik/app/dispatcher/cached_reader.h"


namespace tessik::dispatcher {

// Hands over the held data under the lock and releases it on return, so callers never keep the
// mutex while awaiting the inner reader.
buf::MultiBuffer CachedReader::takeCache() {
  std::lock_guard lock(mu_);
  return std::move(cache_);
}

buf::awaitable<Result<std::int32_t>> CachedReader::Cache(buf::Buffer& out, std::int32_t size,
                                                         std::chrono::nanoseconds timeout) {
  auto* timed = dynamic_cast<buf::TimeoutReader*>(reader_.get());
  buf::ReadResult r;
  if (timed) {
    r = co_await timed->ReadMultiBufferTimeout(timeout);
  } else {
    r.err = Error::NotTimeoutReader();
  }
  std::lock_guard lock(mu_);
  if (!r.mb.IsEmpty()) cache_.Append(std::move(r.mb));
  if (r.err) co_return r.err;
  if (cache_.IsEmpty()) co_return 0;
  if (!out.HasStorage()) out = buf::Buffer::NewWithSize(size);
  co_return cache_.Copy(out.Room());
}

buf::awaitable<buf::ReadResult> CachedReader::ReadMultiBuffer() {
  buf::MultiBuffer mb = takeCache();
  if (!mb.IsEmpty()) co_return buf::ReadResult{std::move(mb), Error()};
  co_return co_await reader_->ReadMultiBuffer();
}

buf::awaitable<buf::ReadResult> CachedReader::ReadMultiBufferTimeout(std::chrono::nanoseconds timeout) {
  buf::MultiBuffer mb = takeCache();
  if (!mb.IsEmpty()) co_return buf::ReadResult{std::move(mb), Error()};
  // Held data is served first, so this requirement applies only when the inner reader is needed.
  auto* timed = dynamic_cast<buf::TimeoutReader*>(reader_.get());
  if (!timed) co_return buf::ReadResult{buf::MultiBuffer(), Error::NotTimeoutReader()};
  co_return co_await timed->ReadMultiBufferTimeout(timeout);
}

buf::awaitable<buf::Held> CachedReader::TakeHeld() {
  buf::MultiBuffer mb = takeCache();
  buf::Held inner = co_await buf::TakeHeld(*reader_);
  // Cached bytes were read earlier than what the inner reader still holds, so they go in front.
  mb.Append(std::move(inner.mb));
  inner.mb = std::move(mb);
  co_return inner;
}

void CachedReader::Interrupt() {
  takeCache().Release();
  buf::InterruptIfPossible(reader_.get());
}

}  // namespace tessik::dispatcher
