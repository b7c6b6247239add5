#include "tessik/common/buf/timeout_wrapper_reader.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "../../co_run.h"
#include "buf_fakes.h"
#include "tessik/common/buf/copy.h"
#include "tessik/transport/pipe/pipe.h"

namespace tessik::buf {
namespace {

namespace asio = boost::asio;
using tessik::testing::RunCo;
using testing::Text;
using namespace std::chrono_literals;

TEST(TimeoutWrapperReaderTest, ExpiredReadsReturnNothingAndLoseNothing) {
  asio::io_context io;
  auto p = pipe::New();
  auto counter = std::make_shared<stats::Counter>();
  TimeoutWrapperReader r(p.reader, counter);

  for (int i = 0; i < 2; ++i) {  // the second call joins the read still in progress
    auto quiet = RunCo(io, r.ReadMultiBufferTimeout(5ms));
    EXPECT_TRUE(quiet.mb.IsEmpty());
    EXPECT_TRUE(quiet.err.Ok()) << quiet.err.String();  // unlike a pipe: no "IO timeout"
  }
  EXPECT_TRUE(RunCo(io, p.writer->WriteMultiBuffer(Text("late"))).Ok());
  auto got = RunCo(io, r.ReadMultiBuffer());  // takes the background read's result
  EXPECT_EQ(got.mb.String(), "late");
  EXPECT_EQ(counter->Value(), 4);

  EXPECT_TRUE(RunCo(io, p.writer->WriteMultiBuffer(Text("now"))).Ok());
  EXPECT_EQ(RunCo(io, r.ReadMultiBufferTimeout(1s)).mb.String(), "now");
  p.writer->Close();
  EXPECT_TRUE(RunCo(io, r.ReadMultiBuffer()).err.IsEof());
  EXPECT_EQ(counter->Value(), 7);
}

TEST(TimeoutWrapperReaderTest, CopyOnceTimeoutTreatsSilenceAsNothingArrived) {
  asio::io_context io;
  auto p = pipe::New();
  TimeoutWrapperReader r(p.reader);
  testing::ListWriter w;
  EXPECT_TRUE(RunCo(io, CopyOnceTimeout(r, w, 2ms)).Ok());
  EXPECT_TRUE(RunCo(io, p.writer->WriteMultiBuffer(Text("x"))).Ok());
  EXPECT_TRUE(RunCo(io, CopyOnceTimeout(r, w, 1s)).Ok());
  std::string all;
  for (auto& l : w.lists) all += l;  // the quiet round hands the writer an empty list
  EXPECT_EQ(all, "x");
}

TEST(TimeoutWrapperReaderTest, InterruptEndsTheInnerPipeAndThePendingRead) {
  asio::io_context io;
  auto p = pipe::New();
  TimeoutWrapperReader r(p.reader);
  (void)RunCo(io, r.ReadMultiBufferTimeout(1ms));
  r.Interrupt();
  EXPECT_EQ(RunCo(io, r.ReadMultiBuffer()).err.code(), errors::Code::kClosedPipe);
  EXPECT_EQ(RunCo(io, p.writer->WriteMultiBuffer(Text("x"))).code(), errors::Code::kClosedPipe);
}

// The wrapper may go away while its background read still waits; the read's data is then
// released with it and nothing touches the wrapper afterwards.
TEST(TimeoutWrapperReaderTest, WrapperDroppedDuringABackgroundRead) {
  asio::io_context io;
  auto p = pipe::New();
  {
    TimeoutWrapperReader r(p.reader);
    (void)RunCo(io, r.ReadMultiBufferTimeout(1ms));
  }
  EXPECT_TRUE(RunCo(io, p.writer->WriteMultiBuffer(Text("orphan"))).Ok());
  io.restart();
  io.poll();
  EXPECT_EQ(p.writer->Len(), 0);
}

}  // namespace
}  // namespace tessik::buf
