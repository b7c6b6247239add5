// Moving buffers to and from plain byte streams: one read into a new buffer, reading a whole
// stream into a list, exact reads into a buffer, and writing a list one buffer at a time.
#pragma once

#include <string>
#include <utility>

#include "tessik/common/buf/io.h"
#include "tessik/common/net/byte_stream.h"

namespace tessik::buf {

// One read into one new buffer; the buffer comes back only if the read gave at least one byte,
// with whatever error came along.
awaitable<ReadResult> ReadBuffer(net::ByteReader& r);

// One read into the room after the buffer's end.
awaitable<net::IoResult> ReadFromOnce(Buffer& b, net::ByteReader& r);
// Reads exactly n bytes after the buffer's end; "out of bound: " + (end + n) when they cannot fit.
awaitable<Error> ReadFullFrom(Buffer& b, net::ByteReader& r, std::int32_t n);

// Reads the whole stream: each round a new buffer filled completely, kept if it got any byte.
// End-of-stream and unexpected end-of-stream both count as success.
awaitable<ReadResult> ReadFrom(net::ByteReader& r);
awaitable<std::pair<std::string, Error>> ReadAllToBytes(net::ByteReader& r);

// Writes the buffers one at a time, releasing each after its write; on the first failure the
// unwritten rest comes back with it.
awaitable<std::pair<MultiBuffer, Error>> WriteMultiBufferTo(net::ByteWriter& w, MultiBuffer mb);

}  // namespace tessik::buf
