#include "tessik/common/buf/multi_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessik::buf {
namespace {

Buffer filled(int n, char c = 'x') {
  Buffer b = Buffer::New();
  std::string s(n, c);
  (void)b.WriteString(s);
  return b;
}

MultiBuffer list(std::initializer_list<int> sizes) {
  MultiBuffer mb;
  char c = 'a';
  for (int n : sizes) mb.PushBack(filled(n, c++));
  return mb;
}

std::vector<std::int32_t> lens(const MultiBuffer& mb) {
  std::vector<std::int32_t> out;
  for (const auto& b : mb) out.push_back(b.Len());
  return out;
}

TEST(MultiBufferTest, SplitSizeWholeBuffersOrPartOfTheFirst) {
  auto [rest, front] = SplitSize(list({5000, 5000}), 6000);
  EXPECT_EQ(lens(front), std::vector<std::int32_t>({5000}));
  EXPECT_EQ(lens(rest), std::vector<std::int32_t>({5000}));

  auto [rest2, front2] = SplitSize(list({5000, 5000}), 4000);
  EXPECT_EQ(lens(front2), std::vector<std::int32_t>({4000}));
  EXPECT_EQ(lens(rest2), std::vector<std::int32_t>({1000, 5000}));
  EXPECT_EQ(front2.String(), std::string(4000, 'a'));

  auto [rest3, front3] = SplitSize(list({100, 200}), 10000);
  EXPECT_EQ(lens(front3), std::vector<std::int32_t>({100, 200}));
  EXPECT_TRUE(rest3.NoBuffers());
}

TEST(MultiBufferTest, SplitSizeOfALargeBufferLosesNothing) {
  MultiBuffer mb;
  Buffer big = Buffer::NewWithSize(20000);
  (void)big.WriteString(std::string(20000, 'q'));
  mb.PushBack(std::move(big));
  auto [rest, front] = SplitSize(std::move(mb), 10000);
  EXPECT_EQ(front.Len() + rest.Len(), 20000);
}

TEST(MultiBufferTest, CompactPacksWhatFits) {
  MultiBuffer mb = Compact(list({100, 100, 8100}));
  EXPECT_EQ(lens(mb), std::vector<std::int32_t>({200, 8100}));
  EXPECT_EQ(mb.String().substr(0, 200), std::string(100, 'a') + std::string(100, 'b'));
}

TEST(MultiBufferTest, MergeBytesFillsTheLastBufferFirst) {
  MultiBuffer mb = list({8000});
  std::string more(500, 'z');
  mb = MergeBytes(std::move(mb), {reinterpret_cast<const std::uint8_t*>(more.data()), more.size()});
  EXPECT_EQ(lens(mb), std::vector<std::int32_t>({8192, 308}));
}

TEST(MultiBufferTest, SplitBytesReleasesEmptiedBuffers) {
  MultiBuffer mb = list({3, 4});
  std::uint8_t out[5];
  auto [rest, n] = SplitBytes(std::move(mb), out);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 5), "aaabb");
  EXPECT_EQ(lens(rest), std::vector<std::int32_t>({2}));

  auto [rest2, n2] = SplitBytes(list({2, 0, 3}), std::span<std::uint8_t>(out, 5));
  EXPECT_EQ(n2, 5);
  EXPECT_TRUE(rest2.NoBuffers());
}

TEST(MultiBufferTest, SplitFirstBytesDropsWhatDoesNotFit) {
  std::uint8_t out[2];
  auto [rest, n] = SplitFirstBytes(list({5, 3}), out);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(lens(rest), std::vector<std::int32_t>({3}));
}

TEST(MultiBufferTest, LenEmptyAndCopy) {
  MultiBuffer mb = list({0, 0});
  EXPECT_TRUE(mb.IsEmpty());
  EXPECT_FALSE(mb.NoBuffers());
  mb = list({3, 2});
  EXPECT_EQ(mb.Len(), 5);
  std::uint8_t out[4];
  EXPECT_EQ(mb.Copy(out), 4);
  EXPECT_EQ(mb.Len(), 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), "aaab");
}

}  // namespace
}  // namespace tessik::buf
