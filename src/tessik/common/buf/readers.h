// Readers and writers over a byte-stream connection: the single reader, the adaptive scatter
// reader, the gathered-write writer, and the discarding writer.
#pragma once

#include <memory>
#include <vector>

#include "tessik/app/stats/counter.h"
#include "tessik/common/buf/io.h"
#include "tessik/common/net/conn.h"

namespace tessik::buf {

// One read into one new buffer per call; a read that brings nothing returns its error alone.
class SingleReader : public Reader {
 public:
  explicit SingleReader(std::shared_ptr<net::Conn> conn, std::shared_ptr<stats::Counter> counter = nullptr)
      : conn_(std::move(conn)), counter_(std::move(counter)) {}
  awaitable<ReadResult> ReadMultiBuffer() override;

 private:
  std::shared_ptr<net::Conn> conn_;
  std::shared_ptr<stats::Counter> counter_;
};

// Offers 1, 2, 4 or 8 buffers per receive: a full read doubles the count, a short one drops it
// to the number of buffers used.
class ReadVReader : public Reader {
 public:
  ReadVReader(std::shared_ptr<net::Conn> conn, std::shared_ptr<stats::Counter> counter = nullptr)
      : conn_(std::move(conn)), counter_(std::move(counter)) {}
  awaitable<ReadResult> ReadMultiBuffer() override;
  int BuffersPerRead() const { return alloc_; }

 private:
  std::shared_ptr<net::Conn> conn_;
  std::shared_ptr<stats::Counter> counter_;
  int alloc_ = 1;
};

// The reader for a connection: scatter reads when enabled and the connection has a raw socket.
std::shared_ptr<Reader> NewReader(std::shared_ptr<net::Conn> conn, std::shared_ptr<stats::Counter> counter = nullptr);

// One write-all for one buffer, one gathered write for several; always releases the list.
class BufferToBytesWriter : public Writer {
 public:
  explicit BufferToBytesWriter(std::shared_ptr<net::Conn> conn, std::shared_ptr<stats::Counter> counter = nullptr)
      : conn_(std::move(conn)), counter_(std::move(counter)) {}
  awaitable<Error> WriteMultiBuffer(MultiBuffer mb) override;

 private:
  std::shared_ptr<net::Conn> conn_;
  std::shared_ptr<stats::Counter> counter_;
  std::vector<boost::asio::const_buffer> cache_;
};

std::shared_ptr<Writer> NewWriter(std::shared_ptr<net::Conn> conn, std::shared_ptr<stats::Counter> counter = nullptr);

// Releases what it is given.
class Discard : public Writer {
 public:
  awaitable<Error> WriteMultiBuffer(MultiBuffer mb) override;
};

}  // namespace tessik::buf
