// The loader's JSON layer: comment filter, spans, member lookup and syntax error offsets.
#include <gtest/gtest.h>

#include "tessik/infra/conf/json/comment_filter.h"
#include "tessik/infra/conf/json/position.h"
#include "tessik/infra/conf/json/reader.h"

namespace tessik::conf::json {
namespace {

TEST(CommentFilter, RemovesCommentsAndKeepsNewlines) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"{\"a\": 1} # tail\n", "{\"a\": 1} \n"},
      {"{\"a\": 1} // tail\n", "{\"a\": 1} \n"},
      {"{/* x\n y */\"a\":1}", "{\n\"a\":1}"},
      {"{/* ** / */1}", "{1}"},
      {"/* a *\n*/x", "\nx"},
      {"\"# not // a /* comment\"", "\"# not // a /* comment\""},
      {"'# single // quoted'", "'# single // quoted'"},
      {"\"esc \\\" # still text\"", "\"esc \\\" # still text\""},
      {"'it\\'s # text'", "'it\\'s # text'"},
      {"a/b", "a/b"},
      {"\\#x", "\\#x"},  // an escaped hash outside quotes is kept
      {"1/", "1/"},
      {"x//", "x"},
      {"/*/ never closed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(FilterComments(c.in), c.out);
  }
}

TEST(Reader, KeepsSpansOrderAndDecodedText) {
  std::string text = R"( {"b": [1, -2.5e3, true], "a": "x\u00e9\ud83d\ude00\n", "n": null} trailing)";
  auto r = Read(text);
  ASSERT_FALSE(r.error) << r.error->message;
  const Value& v = r.value;
  ASSERT_EQ(v.kind, Kind::Object);
  ASSERT_EQ(v.members.size(), 3u);
  EXPECT_EQ(v.members[0].first, "b");
  EXPECT_EQ(v.members[1].first, "a");
  EXPECT_EQ(Raw(v, text), R"({"b": [1, -2.5e3, true], "a": "x\u00e9\ud83d\ude00\n", "n": null})");
  EXPECT_EQ(Raw(v.members[0].second, text), "[1, -2.5e3, true]");
  EXPECT_EQ(v.members[0].second.items[1].text, "-2.5e3");
  EXPECT_EQ(v.members[1].second.text, "x\xc3\xa9\xf0\x9f\x98\x80\n");
}

TEST(Reader, FindPrefersExactCaseAndTreatsNullAsAbsent) {
  auto r = Read(R"({"Tag": 1, "tag": 2, "TAG": 3, "port": null, "Listen": "x", "LISTEN": "y"})");
  ASSERT_FALSE(r.error);
  ASSERT_NE(r.value.Find("tag"), nullptr);
  EXPECT_EQ(r.value.Find("tag")->text, "2");
  EXPECT_EQ(r.value.Find("Tag")->text, "1");
  EXPECT_EQ(r.value.Find("tAg")->text, "3");  // no exact match: the last folded one
  EXPECT_EQ(r.value.Find("port"), nullptr);
  EXPECT_EQ(r.value.Find("listen")->text, "y");
  EXPECT_EQ(r.value.Find("missing"), nullptr);
}

TEST(Reader, SyntaxErrorsCarryTheOffsetOfTheBadByte) {
  struct Case {
    const char* in;
    std::size_t offset;
    const char* message;
  } cases[] = {
      {"{\"a\": x}", 7, "invalid character 'x' looking for beginning of value"},
      {"{\"a\" 1}", 6, "invalid character '1' after object key"},
      {"{\"a\":1 \"b\"}", 8, "invalid character '\"' after object key:value pair"},
      {"[1,]", 4, "invalid character ']' looking for beginning of value"},
      {"[1 2]", 4, "invalid character '2' after array element"},
      {"{'a':1}", 2, "invalid character '\\'' looking for beginning of object key string"},
      {"tru", 3, "unexpected end of JSON input"},
      {"trux", 4, "invalid character 'x' in literal true (expecting 'e')"},
      {"01", 0, ""},  // a value followed by junk: only the value is read
      {"-", 1, "unexpected end of JSON input"},
      {"1.x", 3, "invalid character 'x' after decimal point in numeric literal"},
      {"\"a\\q\"", 4, "invalid character 'q' in string escape code"},
      {"\"a\nb\"", 3, "invalid character '\\x0a' in string literal"},
      {"\"\\u12g4\"", 6, "invalid character 'g' in \\u hexadecimal character escape"},
      {"", 0, "unexpected end of JSON input"},
      {"{\"a\":[", 6, "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = Read(c.in);
    if (c.message[0] == '\0') {
      EXPECT_FALSE(r.error);
      continue;
    }
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message, c.message);
    EXPECT_EQ(r.error->offset, c.offset);
  }
}

TEST(Reader, DeepNestingIsRefused) {
  std::string deep(100000, '[');
  auto r = Read(deep);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message, "exceeded max depth");
}

TEST(Position, CountsLinesAndCharsBeforeTheOffset) {
  std::string text = "ab\ncd\n\nefg";
  EXPECT_EQ(FindPosition(text, 0)->line, 1u);
  EXPECT_EQ(FindPosition(text, 1)->ch, 1u);
  EXPECT_EQ(FindPosition(text, 4)->line, 2u);
  EXPECT_EQ(FindPosition(text, 4)->ch, 1u);
  EXPECT_EQ(FindPosition(text, 9)->line, 4u);
  EXPECT_EQ(FindPosition(text, 9)->ch, 2u);
  EXPECT_FALSE(FindPosition(text, text.size()));
}

}  // namespace
}  // namespace tessik::conf::json
