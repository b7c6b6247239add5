// Readers and writers over a connection: the single reader, the datagram reader, the adaptive
// scatter reader, the gathered-write and one-write-per-buffer writers, and the discarding writer.
#pragma once

#include <memory>
#include <vector>

#include "tessik/app/stats/counter.h"
#include "tessik/common/buf/io.h"
#include "tessik/common/net/conn.h"
#include "tessik/common/net/readable.h"

namespace tessik::buf {

// One read into one new buffer per call; a read that brings nothing returns its error alone.
// A connection that reads into several buffers at once (a TLS stream) gets two, so a whole
// record comes in one read, and up to eight (as many as the last read filled, doubled when it
// filled them all) once it may read ahead.
class SingleReader : public Reader, public Holder {
 public:
  explicit SingleReader(std::shared_ptr<net::Conn> conn, std::shared_ptr<stats::Counter> counter = nullptr);
  awaitable<ReadResult> ReadMultiBuffer() override;
  // Holds nothing between reads; direct unless it counts.
  awaitable<Held> TakeHeld() override;

 private:
  std::shared_ptr<net::Conn> conn_;
  std::shared_ptr<stats::Counter> counter_;
  // Seen through a counting connection, whose read counter then counts here.
  net::ReadableWaiter* waiter_ = nullptr;
  net::ScatterReader* scatter_ = nullptr;
  std::shared_ptr<stats::Counter> scatterCounter_;
  std::size_t scatterBuffers_ = 2;
};

// One datagram per buffer. Reads that bring zero bytes are repeated; after 64 of them in a row
// it fails with "Reader returns too many empty payloads.".
class PacketReader : public Reader {
 public:
  explicit PacketReader(std::shared_ptr<net::Conn> conn, std::shared_ptr<stats::Counter> counter = nullptr)
      : conn_(std::move(conn)), counter_(std::move(counter)) {}
  awaitable<ReadResult> ReadMultiBuffer() override;

 private:
  std::shared_ptr<net::Conn> conn_;
  std::shared_ptr<stats::Counter> counter_;
};

// Offers 1, 2, 4 or 8 buffers per receive: a full read doubles the count, a short one drops it
// to the number of buffers used.
class ReadVReader : public Reader, public Holder {
 public:
  // Bytes read count into counter and, when given, also into extra (a counting connection's own
  // counter when its socket is read directly).
  ReadVReader(std::shared_ptr<net::Conn> conn, std::shared_ptr<stats::Counter> counter = nullptr,
              std::shared_ptr<stats::Counter> extra = nullptr)
      : conn_(std::move(conn)), counter_(std::move(counter)), extra_(std::move(extra)) {}
  awaitable<ReadResult> ReadMultiBuffer() override;
  // Holds nothing between reads; direct unless it counts.
  awaitable<Held> TakeHeld() override;
  int BuffersPerRead() const { return alloc_; }

 private:
  void count(std::size_t n);
  std::shared_ptr<net::Conn> conn_;
  std::shared_ptr<stats::Counter> counter_;
  std::shared_ptr<stats::Counter> extra_;
  int alloc_ = 1;
};

// The reader for a connection: one datagram per read for a datagram socket; scatter reads when
// enabled and the connection has a raw socket; otherwise one read per buffer. A counting
// connection is looked through for the scatter reader, which then counts into its counter.
std::shared_ptr<Reader> NewReader(std::shared_ptr<net::Conn> conn, std::shared_ptr<stats::Counter> counter = nullptr);

// One write-all for one buffer, one gathered write for several; always releases the list.
// Closing either connection writer ends the connection's sending side (a TCP half-close: the
// peer reads the end of stream, and may still send); other connections are left alone.
class BufferToBytesWriter : public Writer, public net::ByteWriter, public Closer {
 public:
  explicit BufferToBytesWriter(std::shared_ptr<net::Conn> conn, std::shared_ptr<stats::Counter> counter = nullptr,
                               std::shared_ptr<stats::Counter> extra = nullptr)
      : conn_(std::move(conn)), counter_(std::move(counter)), extra_(std::move(extra)) {}
  awaitable<Error> WriteMultiBuffer(MultiBuffer mb) override;
  // Plain bytes straight to the connection, counted like buffers.
  awaitable<net::IoResult> WriteAll(std::span<const boost::asio::const_buffer> pieces) override;
  void Close() override;

 private:
  void count(std::size_t n);
  std::shared_ptr<net::Conn> conn_;
  std::shared_ptr<stats::Counter> counter_;
  std::shared_ptr<stats::Counter> extra_;
  std::vector<boost::asio::const_buffer> cache_;
};

// One write call per buffer (so one datagram per buffer on a datagram socket); on a failure
// the unwritten rest is released.
class SequentialWriter : public Writer, public net::ByteWriter, public Closer {
 public:
  explicit SequentialWriter(std::shared_ptr<net::Conn> conn, std::shared_ptr<stats::Counter> counter = nullptr)
      : conn_(std::move(conn)), counter_(std::move(counter)) {}
  awaitable<Error> WriteMultiBuffer(MultiBuffer mb) override;
  awaitable<net::IoResult> WriteAll(std::span<const boost::asio::const_buffer> pieces) override;
  void Close() override;

 private:
  std::shared_ptr<net::Conn> conn_;
  std::shared_ptr<stats::Counter> counter_;
};

// The writer for a connection: one write per buffer for datagram sockets, one write of the whole
// list for other connections (a TLS stream then fills full records from it), on a plain TCP
// socket a gathered write (under a counting connection: on its inner connection, counted into
// its write counter).
std::shared_ptr<Writer> NewWriter(std::shared_ptr<net::Conn> conn, std::shared_ptr<stats::Counter> counter = nullptr);

// Releases what it is given.
class Discard : public Writer {
 public:
  awaitable<Error> WriteMultiBuffer(MultiBuffer mb) override;
};

}  // namespace tessik::buf
