#include "tessik/common/buf/buffered_writer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "../../co_run.h"
#include "buf_fakes.h"
#include "tessik/transport/pipe/pipe.h"

namespace tessik::buf {
namespace {

namespace asio = boost::asio;
using tessik::testing::RunCo;
using testing::ListWriter;
using testing::RecordWriter;
using testing::Text;

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(BufferedWriterTest, HeaderAndFirstPayloadLeaveInOneWrite) {
  asio::io_context io;
  auto inner = std::make_shared<ListWriter>();
  BufferedWriter w(inner);
  EXPECT_EQ(RunCo(io, w.Write(bytesOf("HDR"))).n, 3u);
  EXPECT_TRUE(RunCo(io, w.WriteMultiBuffer(Text("body"))).Ok());
  EXPECT_TRUE(inner->lists.empty());
  EXPECT_TRUE(RunCo(io, w.SetBuffered(false)).Ok());
  ASSERT_EQ(inner->lists, std::vector<std::string>{"HDRbody"});
  // Not buffered: lists and bytes pass straight on.
  EXPECT_TRUE(RunCo(io, w.WriteMultiBuffer(Text("next"))).Ok());
  EXPECT_EQ(RunCo(io, w.Write(bytesOf("x"))).n, 1u);
  EXPECT_EQ(inner->lists, (std::vector<std::string>{"HDRbody", "next", "x"}));
}

TEST(BufferedWriterTest, FlushNextEndsBufferingAfterTheNextList) {
  asio::io_context io;
  auto inner = std::make_shared<ListWriter>();
  BufferedWriter w(inner);
  (void)RunCo(io, w.Write(bytesOf("H")));
  w.SetFlushNext();
  EXPECT_TRUE(inner->lists.empty());
  EXPECT_TRUE(RunCo(io, w.WriteMultiBuffer(Text("B"))).Ok());
  EXPECT_EQ(inner->lists, std::vector<std::string>{"HB"});
  EXPECT_FALSE(w.IsBuffered());
}

TEST(BufferedWriterTest, LargeContentIsFlushedInFullBuffersAndNothingIsLost) {
  // Alone, and after a header (whose small buffer moves into a full one on the way).
  for (std::string header : {"", "HDR"}) {
    asio::io_context io;
    auto inner = std::make_shared<ListWriter>();
    BufferedWriter w(inner);
    if (!header.empty()) (void)RunCo(io, w.Write(bytesOf(header)));
    std::string big(20000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    EXPECT_TRUE(RunCo(io, w.WriteMultiBuffer(Text(big))).Ok());
    ASSERT_EQ(inner->lists.size(), 2u) << header;
    EXPECT_EQ(inner->lists[0].size(), static_cast<std::size_t>(kSize));
    EXPECT_EQ(inner->lists[1].size(), static_cast<std::size_t>(kSize));
    EXPECT_TRUE(RunCo(io, w.Flush()).Ok());
    std::string all;
    for (auto& s : inner->lists) all += s;
    EXPECT_EQ(all, header + big);
  }
}

TEST(BufferedWriterTest, AnInnerWriterThatTakesBytesGetsPlainWrites) {
  asio::io_context io;
  auto inner = std::make_shared<RecordWriter>();
  BufferedWriter w(inner);
  (void)RunCo(io, w.Write(bytesOf("abc")));
  EXPECT_TRUE(RunCo(io, w.Flush()).Ok());
  EXPECT_TRUE(RunCo(io, w.SetBuffered(false)).Ok());
  (void)RunCo(io, w.Write(bytesOf("def")));
  EXPECT_EQ(inner->byteWrites, (std::vector<std::string>{"abc", "def"}));
  EXPECT_TRUE(inner->lists.empty());
}

TEST(BufferedWriterTest, FlushFailureIsReported) {
  asio::io_context io;
  auto inner = std::make_shared<ListWriter>();
  inner->failWith = Error::New("broken pipe");
  BufferedWriter w(inner);
  (void)RunCo(io, w.Write(bytesOf("abc")));
  EXPECT_EQ(RunCo(io, w.SetBuffered(false)).String(), "broken pipe");
  auto r = RunCo(io, w.Write(bytesOf("defg")));
  EXPECT_EQ(r.err.String(), "broken pipe");
  EXPECT_EQ(r.n, 4u);  // taken into the buffer before the flush failed
}

TEST(BufferedWriterTest, CloseFlushesThenClosesTheInnerPipe) {
  asio::io_context io;
  auto p = pipe::New();
  BufferedWriter w(p.writer);
  (void)RunCo(io, w.Write(bytesOf("last words")));
  EXPECT_TRUE(RunCo(io, w.Close()).Ok());
  EXPECT_EQ(RunCo(io, p.reader->ReadMultiBuffer()).mb.String(), "last words");
  EXPECT_TRUE(RunCo(io, p.reader->ReadMultiBuffer()).err.IsEof());
}

TEST(BufferedWriterTest, ReadFromTurnsBufferingOffAndCountsTheStream) {
  asio::io_context io;
  auto inner = std::make_shared<ListWriter>();
  BufferedWriter w(inner);
  (void)RunCo(io, w.Write(bytesOf("H")));
  testing::ScriptReader src;
  src.script = {{"one", {}}, {"two", Error::Eof()}};
  auto [n, err] = RunCo(io, w.ReadFrom(src));
  EXPECT_TRUE(err.Ok());
  EXPECT_EQ(n, 6);
  EXPECT_EQ(inner->lists, (std::vector<std::string>{"H", "one", "two"}));
}

// Writers on one context take turns: a write that waits on a full pipe keeps the lock, and the
// second writer's bytes follow the first writer's, never interleave with them.
TEST(BufferedWriterTest, OperationsAreSerialisedAcrossSuspension) {
  asio::io_context io;
  auto p = pipe::New(pipe::WithSizeLimit(0));
  (void)RunCo(io, p.writer->WriteMultiBuffer(Text("fill")));  // the next write must wait
  auto w = std::make_shared<BufferedWriter>(p.writer);
  (void)RunCo(io, w->SetBuffered(false));
  int finished = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    (void)co_await w->WriteMultiBuffer(Text("first"));
    ++finished;
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    (void)co_await w->WriteMultiBuffer(Text("second"));
    ++finished;
  }, asio::detached);
  io.restart();
  io.poll();
  EXPECT_EQ(finished, 0);
  std::string got;
  while (finished < 2 || got.size() < 15) {
    auto r = RunCo(io, p.reader->ReadMultiBuffer());
    got += r.mb.String();
    io.restart();
    io.poll();
  }
  EXPECT_EQ(got, "fillfirstsecond");
}

}  // namespace
}  // namespace tessik::buf
