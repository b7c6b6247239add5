// Strict base64 (standard padded, URL-safe unpadded), hex, and the random source's contract.
#include <gtest/gtest.h>

#include <set>

#include "crypto/random.h"
#include "test_util.h"

namespace orvane::crypto {
namespace {

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {{"", ""},
                                                       {"f", "Zg=="},
                                                       {"fo", "Zm8="},
                                                       {"foo", "Zm9v"},
                                                       {"foob", "Zm9vYg=="},
                                                       {"fooba", "Zm9vYmE="},
                                                       {"foobar", "Zm9vYmFy"}};
  for (auto [plain, text] : cases) {
    EXPECT_EQ(Base64Encode(AsBytes(plain)), text);
    auto back = Base64Decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
}

TEST(Base64, UrlAlphabetUnpadded) {
  const Bytes b = {0xfb, 0xff, 0xbf, 0xfe};
  EXPECT_EQ(Base64Encode(b), "+/+//g==");
  EXPECT_EQ(Base64UrlEncode(b), "-_-__g");
  EXPECT_EQ(Base64UrlDecode("-_-__g"), b);
  EXPECT_EQ(Base64UrlDecode(""), Bytes{});
  const Bytes key = RandomBytes(32);
  EXPECT_EQ(Base64UrlEncode(key).size(), 43u);
  EXPECT_EQ(Base64UrlDecode(Base64UrlEncode(key)), key);
}

TEST(Base64, StrictRejections) {
  const char* badStd[] = {
      "Zg",        // missing padding
      "Zg=",       // short padding
      "Zg===",     // too much padding
      "Z===",      // one symbol cannot make a byte
      "====",      // padding only
      "Zh==",      // non-canonical: trailing bits set
      "Zm9=",      // non-canonical, one '='
      "Zm 9v",     // whitespace
      "Zm9v\n",    // newline
      "Zg==Zg==",  // padding in the middle
      "Zm=v",      // '=' inside a group
      "-_-_",      // URL alphabet in the standard decoder
      "Zm9v!A==",  // character outside any alphabet
  };
  for (const char* t : badStd) EXPECT_FALSE(Base64Decode(t)) << t;
  const char* badUrl[] = {
      "Zg==",  // padding is not allowed in the unpadded form
      "Z",     // impossible length
      "Zh",    // non-canonical trailing bits
      "+/+/",  // standard alphabet
      "Zm9 v", "Zm9v\r\n",
  };
  for (const char* t : badUrl) EXPECT_FALSE(Base64UrlDecode(t)) << t;
}

TEST(Hex, RoundTripAndRejections) {
  EXPECT_EQ(HexEncode(Bytes{0x00, 0xab, 0xff}), "00abff");
  EXPECT_EQ(HexDecode("00ABff"), (Bytes{0x00, 0xab, 0xff}));
  EXPECT_EQ(HexDecode(""), Bytes{});
  for (const char* t : {"0", "0g", "zz", "00 ", "-1"}) EXPECT_FALSE(HexDecode(t)) << t;
}

TEST(Random, FillsAndBounds) {
  std::set<Bytes> seen;
  for (int i = 0; i < 8; ++i) seen.insert(RandomBytes(16));
  EXPECT_EQ(seen.size(), 8u);
  EXPECT_EQ(RandomBelow(0), 0u);
  EXPECT_EQ(RandomBelow(1), 0u);
  std::set<std::uint64_t> values;
  for (int i = 0; i < 200; ++i) {
    const auto v = RandomBelow(3);
    ASSERT_LT(v, 3u);
    values.insert(v);
  }
  EXPECT_EQ(values.size(), 3u);
}

}  // namespace
}  // namespace orvane::crypto
