// BufferedReader: a Reader with a look-ahead list, readable as plain bytes as well, so a protocol
// can take a header byte by byte and hand the rest of the stream on in whole buffers.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "tessik/common/buf/io.h"
#include "tessik/common/net/byte_stream.h"

namespace tessik::buf {

// Moves bytes from the front of a list into out: {rest, count}.
using Splitter = std::function<std::pair<MultiBuffer, std::int32_t>(MultiBuffer, std::span<std::uint8_t>)>;

class BufferedReader : public Reader, public net::ByteReader, public Interrupter, public Closer {
 public:
  // splitter defaults to SplitBytes.
  explicit BufferedReader(std::shared_ptr<Reader> reader, MultiBuffer lookAhead = {}, Splitter splitter = nullptr);

  // The look-ahead when it has content, else one read through.
  awaitable<ReadResult> ReadMultiBuffer() override;
  // Bytes from the look-ahead, or from one fresh read whose rest is kept. A fresh read that
  // brings data serves it and drops an error that came along; one that brings none returns it.
  awaitable<net::IoResult> ReadSome(std::span<std::uint8_t> out) override;
  // At most n bytes from the front (one fresh read first when the look-ahead is empty).
  awaitable<ReadResult> ReadAtMost(std::int32_t n);
  // Writes the look-ahead and then the rest of the stream; end-of-stream counts as success.
  awaitable<std::pair<std::int64_t, Error>> WriteTo(Writer& writer);
  std::int64_t BufferedBytes() const { return lookAhead_.Len(); }

  void Interrupt() override { InterruptIfPossible(reader_.get()); }
  void Close() override { CloseIfPossible(reader_.get()); }
  const std::shared_ptr<Reader>& Inner() const { return reader_; }

 private:
  // Fills an empty look-ahead with one read; the error only when no data came.
  awaitable<Error> fill();

  std::shared_ptr<Reader> reader_;
  MultiBuffer lookAhead_;
  Splitter splitter_;
};

}  // namespace tessik::buf
