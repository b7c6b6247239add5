// The cached reader the dispatcher puts in front of the outbound side's reader while sniffing:
// every byte read for sniffing stays in the cache and is delivered first.
#pragma once

#include <memory>
#include <mutex>

#include "tessik/common/buf/io.h"

namespace tessik::dispatcher {

class CachedReader final : public buf::TimeoutReader, public buf::Interrupter, public buf::Holder {
 public:
  explicit CachedReader(std::shared_ptr<buf::Reader> inner) : reader_(std::move(inner)) {}

  // Reads from the inner reader with a time-out, appends what came to the cache and copies the
  // whole cache from its start into out's room; returns the bytes copied. A read error is
  // returned. An out without storage takes `size` bytes only once the cache has something, so a
  // client that sends nothing is waited for without the buffer.
  buf::awaitable<Result<std::int32_t>> Cache(buf::Buffer& out, std::int32_t size, std::chrono::nanoseconds timeout);

  // The cache first (emptying it), then the inner reader.
  buf::awaitable<buf::ReadResult> ReadMultiBuffer() override;
  buf::awaitable<buf::ReadResult> ReadMultiBufferTimeout(std::chrono::nanoseconds timeout) override;
  // Releases the cache and interrupts the inner reader when it can be interrupted.
  void Interrupt() override;
  // The cache, then what the inner reader holds.
  buf::awaitable<buf::Held> TakeHeld() override;

 private:
  buf::MultiBuffer takeCache();

  std::mutex mu_;
  std::shared_ptr<buf::Reader> reader_;
  buf::MultiBuffer cache_;
};

}  // namespace tessik::dispatcher
