#include "tessik/common/buf/buffered_reader.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "../../co_run.h"
#include "buf_fakes.h"
#include "tessik/transport/pipe/pipe.h"

namespace tessik::buf {
namespace {

namespace asio = boost::asio;
using tessik::testing::RunCo;
using testing::ScriptReader;
using testing::Text;

std::string readSome(asio::io_context& io, BufferedReader& r, std::size_t n, Error* err = nullptr) {
  std::string out(n, '\0');
  auto res = RunCo(io, r.ReadSome({reinterpret_cast<std::uint8_t*>(out.data()), out.size()}));
  if (err) *err = res.err;
  out.resize(res.n);
  return out;
}

TEST(BufferedReaderTest, BytesComeFromTheLookAheadThenWholeListsPassThrough) {
  asio::io_context io;
  auto inner = std::make_shared<ScriptReader>();
  inner->script = {{"hello world", {}}, {"next", {}}};
  BufferedReader r(inner);
  EXPECT_EQ(readSome(io, r, 5), "hello");
  EXPECT_EQ(r.BufferedBytes(), 6);
  auto mb = RunCo(io, r.ReadMultiBuffer());
  EXPECT_EQ(mb.mb.String(), " world");  // the look-ahead, without touching the inner reader
  EXPECT_EQ(inner->reads, 1);
  EXPECT_EQ(RunCo(io, r.ReadMultiBuffer()).mb.String(), "next");
  EXPECT_TRUE(RunCo(io, r.ReadMultiBuffer()).err.IsEof());
}

TEST(BufferedReaderTest, DataThatArrivesWithAnErrorIsServedAndTheErrorDropped) {
  asio::io_context io;
  auto inner = std::make_shared<ScriptReader>();
  inner->script = {{"abc", Error::Eof()}, {"", Error::New("reset")}};
  BufferedReader r(inner);
  Error err;
  EXPECT_EQ(readSome(io, r, 2, &err), "ab");
  EXPECT_TRUE(err.Ok());
  EXPECT_EQ(readSome(io, r, 8, &err), "c");
  EXPECT_TRUE(err.Ok());
  EXPECT_EQ(readSome(io, r, 8, &err), "");
  EXPECT_EQ(err.String(), "reset");  // a read that brings nothing returns its error
}

TEST(BufferedReaderTest, ExactReadsSpanReadsAndReportAShortStream) {
  asio::io_context io;
  auto inner = std::make_shared<ScriptReader>();
  inner->script = {{"ab", {}}, {"cdef", {}}};
  BufferedReader r(inner);
  std::array<std::uint8_t, 4> head{};
  EXPECT_TRUE(RunCo(io, net::ReadFull(r, head)).Ok());
  EXPECT_EQ(std::string(head.begin(), head.end()), "abcd");
  EXPECT_EQ(RunCo(io, net::ReadFull(r, head)).code(), errors::Code::kUnexpectedEof);
  EXPECT_EQ(RunCo(io, net::ReadFull(r, head)).code(), errors::Code::kEof);
}

TEST(BufferedReaderTest, ReadAtMostCutsTheFrontAndKeepsTheRest) {
  asio::io_context io;
  auto inner = std::make_shared<ScriptReader>();
  inner->script = {{"abcdef", {}}};
  BufferedReader r(inner);
  EXPECT_EQ(RunCo(io, r.ReadAtMost(4)).mb.String(), "abcd");
  EXPECT_EQ(r.BufferedBytes(), 2);
  EXPECT_EQ(RunCo(io, r.ReadAtMost(4)).mb.String(), "ef");
  EXPECT_TRUE(RunCo(io, r.ReadAtMost(4)).err.IsEof());
}

TEST(BufferedReaderTest, WriteToSendsTheLookAheadAndTheRestAndCountsEveryByte) {
  asio::io_context io;
  auto inner = std::make_shared<ScriptReader>();
  inner->script = {{"head+body", {}}, {"more", {}}};
  BufferedReader r(inner);
  EXPECT_EQ(readSome(io, r, 5), "head+");
  testing::ListWriter w;
  auto [n, err] = RunCo(io, r.WriteTo(w));
  EXPECT_TRUE(err.Ok()) << err.String();
  EXPECT_EQ(n, 8);
  ASSERT_EQ(w.lists.size(), 2u);
  EXPECT_EQ(w.lists[0], "body");
  EXPECT_EQ(w.lists[1], "more");
}

TEST(BufferedReaderTest, InterruptReachesTheInnerPipe) {
  asio::io_context io;
  auto p = pipe::New();
  BufferedReader r(p.reader);
  r.Interrupt();
  EXPECT_EQ(RunCo(io, p.writer->WriteMultiBuffer(Text("x"))).code(), errors::Code::kClosedPipe);
}

}  // namespace
}  // namespace tessik::buf
