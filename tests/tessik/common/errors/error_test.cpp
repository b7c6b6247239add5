#include "tessik/common/errors/error.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include "tessik/common/errors/result.h"

namespace tessik::errors {
namespace {

TEST(ErrorTest, FullTextWithPrefixCallerAndInner) {
  Error e = Error::New("dial failed").WithPrefix(42).WithCaller("proxy/freedom").Base(Error::New("timeout"));
  EXPECT_EQ(e.String(), "[42] proxy/freedom: dial failed > timeout");
}

TEST(ErrorTest, ChainOfWrapsAndCause) {
  Error inner = Error::Eof();
  Error mid = Error::New("failed to read").WithCaller("common/buf").Base(inner);
  Error top = Error::New("connection ends").WithPrefix(7).WithCaller("app/proxyman/inbound").Base(mid);
  EXPECT_EQ(top.String(), "[7] app/proxyman/inbound: connection ends > common/buf: failed to read > EOF");
  EXPECT_EQ(top.Cause().code(), Code::kEof);
  EXPECT_TRUE(top.IsEof());
  EXPECT_TRUE(top.Is(Code::kEof));
  EXPECT_FALSE(Error::New("x").Base(Error::ClosedPipe()).IsEof());
}

TEST(ErrorTest, SeverityTakesTheMoreSevereInner) {
  Error e = Error::New("outer").AtInfo().Base(Error::New("inner").AtError());
  EXPECT_EQ(e.GetSeverity(), Severity::Error);
  Error f = Error::New("outer").AtWarning().Base(Error::New("inner").AtDebug());
  EXPECT_EQ(f.GetSeverity(), Severity::Warning);
  // Plain conditions carry no severity of their own.
  EXPECT_EQ(Error::New("outer").AtDebug().Base(Error::Eof()).GetSeverity(), Severity::Debug);
  EXPECT_EQ(Error::New("x").GetSeverity(), Severity::Info);
}

TEST(ErrorTest, MultiErrorText) {
  Error m = Error::Multi({Error::New("a"), Error(), Error::New("b")});
  EXPECT_EQ(m.String(), "multierr: a | b | ");
  EXPECT_TRUE(Error::Multi({Error(), Error()}).Ok());
}

TEST(ErrorTest, SystemCodesMapToConditions) {
  EXPECT_TRUE(Error::FromCode(boost::asio::error::eof).IsEof());
  EXPECT_EQ(Error::FromCode(boost::asio::error::operation_aborted).code(), Code::kCanceled);
  Error refused = Error::FromCode(boost::asio::error::connection_refused);
  EXPECT_EQ(refused.code(), Code::kSystem);
  EXPECT_EQ(refused.SystemCode().value(), boost::asio::error::connection_refused);  // the system's own number
  EXPECT_TRUE(Error::FromCode(std::make_error_code(std::errc::operation_canceled)).Is(Code::kCanceled));
  EXPECT_TRUE(Error::FromCode(std::error_code()).Ok());
}

TEST(ErrorTest, ReadWriteMarksKeepTheText) {
  Error w = Error::New("broken").MarkWrite();
  EXPECT_TRUE(w.IsWriteError());
  EXPECT_FALSE(w.IsReadError());
  EXPECT_EQ(w.String(), "broken");
  EXPECT_TRUE(Error::Eof().MarkRead().IsEof());
}

TEST(ErrorTest, BuildersDoNotChangeTheOriginal) {
  Error a = Error::New("a");
  Error b = a.AtError().WithCaller("x");
  EXPECT_EQ(a.String(), "a");
  EXPECT_EQ(a.GetSeverity(), Severity::Info);
  EXPECT_EQ(b.String(), "x: a");
}

TEST(ResultTest, ValueOrError) {
  Result<int> ok = 5;
  Result<int> bad = Error::New("nope");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 5);
  EXPECT_TRUE(ok.error().Ok());
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error().String(), "nope");
}

}  // namespace
}  // namespace tessik::errors
