#include "tessik/common/buf/copy.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <deque>

#include "../../co_run.h"
#include "tessik/common/buf/readers.h"
#include "tessik/common/net/tcp_conn.h"
#include "tessik/transport/pipe/pipe.h"

namespace tessik::buf {
namespace {

namespace asio = boost::asio;
using testing::RunCo;

MultiBuffer text(std::string_view s) {
  return MergeBytes({}, {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

// Replays a script of read results.
class ScriptReader : public Reader {
 public:
  std::deque<std::pair<std::string, Error>> script;
  awaitable<ReadResult> ReadMultiBuffer() override {
    auto [data, err] = script.front();
    script.pop_front();
    co_return ReadResult{text(data), err};
  }
};

class CollectWriter : public Writer {
 public:
  std::string got;
  Error failWith;
  awaitable<Error> WriteMultiBuffer(MultiBuffer mb) override {
    if (failWith) co_return failWith;
    got += mb.String();
    co_return Error();
  }
};

TEST(CopyTest, DataArrivingWithEndOfStreamIsWrittenAndEndsWell) {
  asio::io_context io;
  ScriptReader r;
  r.script = {{"abc", {}}, {"", {}}, {"def", Error::New("failed to read").Base(Error::Eof())}};
  CollectWriter w;
  SizeCounter size;
  auto stat = std::make_shared<stats::Counter>();
  Error e = RunCo(io, Copy(r, w, {CountSize(&size), AddToStatCounter(stat)}));
  EXPECT_TRUE(e.Ok()) << e.String();
  EXPECT_EQ(w.got, "abcdef");
  EXPECT_EQ(size.Size, 6);
  EXPECT_EQ(stat->Value(), 6);
}

TEST(CopyTest, FailuresAreMarkedByDirection) {
  asio::io_context io;
  ScriptReader r;
  r.script = {{"abc", Error::New("connection reset")}};
  CollectWriter w;
  Error e = RunCo(io, Copy(r, w));
  EXPECT_TRUE(e.IsReadError());
  EXPECT_EQ(w.got, "abc");

  ScriptReader r2;
  r2.script = {{"abc", {}}};
  CollectWriter broken;
  broken.failWith = Error::New("broken pipe");
  Error we = RunCo(io, Copy(r2, broken));
  EXPECT_TRUE(we.IsWriteError());
  EXPECT_EQ(we.String(), "broken pipe");
}

TEST(CopyTest, CopyOnceTimeoutNeedsATimeoutReader) {
  asio::io_context io;
  ScriptReader r;
  CollectWriter w;
  EXPECT_EQ(RunCo(io, CopyOnceTimeout(r, w, std::chrono::milliseconds(1))).String(), "not a TimeoutReader");
  auto p = pipe::New();
  EXPECT_EQ(RunCo(io, CopyOnceTimeout(*p.reader, w, std::chrono::milliseconds(1))).code(),
            errors::Code::kReadTimeout);
}

// A real loopback connection: one MiB goes through the scatter reader and the gathered writer
// byte for byte, and full reads make the reader offer more buffers per receive.
TEST(ReadersTest, ScatterReadAndGatheredWriteOverLoopback) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  auto server = std::make_shared<net::TcpConn>(acceptor.accept());
  auto clientConn = std::make_shared<net::TcpConn>(std::move(client));

  std::string payload(1 << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + i / 8192);
  auto readCount = std::make_shared<stats::Counter>();
  auto writeCount = std::make_shared<stats::Counter>();
  auto writer = NewWriter(server, writeCount);
  auto reader = std::make_shared<ReadVReader>(clientConn, readCount);

  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (std::size_t off = 0; off < payload.size(); off += 3 * kSize) {
      auto mb = text(std::string_view(payload).substr(off, 3 * kSize));
      Error e = co_await writer->WriteMultiBuffer(std::move(mb));
      EXPECT_TRUE(e.Ok());
    }
    server->Close();
  }, asio::detached);
  std::string got;
  int maxPerRead = 1;
  for (;;) {
    auto r = RunCo(io, reader->ReadMultiBuffer());
    got += r.mb.String();
    maxPerRead = std::max(maxPerRead, reader->BuffersPerRead());
    if (r.err) {
      EXPECT_TRUE(r.err.IsEof()) << r.err.String();
      break;
    }
  }
  EXPECT_EQ(got.size(), payload.size());
  std::size_t diff = 0;
  while (diff < got.size() && diff < payload.size() && got[diff] == payload[diff]) ++diff;
  EXPECT_EQ(diff, payload.size());
  EXPECT_EQ(readCount->Value(), static_cast<std::int64_t>(payload.size()));
  EXPECT_EQ(writeCount->Value(), static_cast<std::int64_t>(payload.size()));
  EXPECT_GT(maxPerRead, 1);
}

}  // namespace
}  // namespace tessik::buf
