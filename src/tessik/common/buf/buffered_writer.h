// BufferedWriter: collects small writes (a protocol header and the first payload) into one
// buffer so they leave in one write, until buffering is switched off. All operations are
// serialised by an async lock, so concurrent writers never interleave inside a buffer.
#pragma once

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "tessik/common/buf/io.h"
#include "tessik/common/net/byte_stream.h"
#include "tessik/common/signal/async_mutex.h"

namespace tessik::buf {

class BufferedWriter : public Writer, public net::ByteWriter {
 public:
  // Starts buffered, with no buffer.
  explicit BufferedWriter(std::shared_ptr<Writer> writer);

  // Plain bytes: straight through when not buffered and the inner writer takes bytes; otherwise
  // copied into the buffer, which is flushed when full (or at once when not buffered). A flush
  // failure ends the write with the count taken so far.
  awaitable<net::IoResult> Write(std::span<const std::uint8_t> bytes);
  awaitable<net::IoResult> WriteAll(std::span<const boost::asio::const_buffer> pieces) override;
  // Buffered: the content is copied in (flushing full buffers), and a pending flush-next mark
  // turns buffering off and flushes. Not buffered: handed straight on.
  awaitable<Error> WriteMultiBuffer(MultiBuffer mb) override;

  // Switching buffering off flushes.
  awaitable<Error> SetBuffered(bool buffered);
  // The next WriteMultiBuffer ends buffering after copying its content in.
  void SetFlushNext() { flushNext_.store(true); }
  bool IsBuffered() const { return buffered_.load(); }
  awaitable<Error> Flush();
  // Flushes, then closes the inner writer when it can be closed.
  awaitable<Error> Close();
  // Turns buffering off and copies the whole stream through; returns the byte count.
  awaitable<std::pair<std::int64_t, Error>> ReadFrom(Reader& reader);

 private:
  awaitable<Error> flushLocked();
  // Buffered with nothing else yet: bytes that stay small go to head_ (see the definition).
  bool keepSmall(std::span<const std::uint8_t> bytes);
  // A full buffer, holding the head first.
  void reserve();

  std::shared_ptr<Writer> writer_;
  net::ByteWriter* bytesWriter_;  // the inner writer when it also takes plain bytes
  signal::AsyncMutex mu_;
  Buffer buffer_;
  std::vector<std::uint8_t> head_;
  std::atomic<bool> buffered_{true};
  std::atomic<bool> flushNext_{false};
};

}  // namespace tessik::buf
