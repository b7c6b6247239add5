#include "tessik/common/buf/buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tessik/common/buf/pool.h"

namespace tessik::buf {
namespace {

std::span<const std::uint8_t> text(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(BufferTest, NewIsPooledAndEmpty) {
  Buffer b = Buffer::New();
  EXPECT_EQ(b.Cap(), kSize);
  EXPECT_EQ(b.Len(), 0);
  EXPECT_EQ(b.Available(), kSize);
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_EQ(b.GetOwnership(), Ownership::Pooled);
  b.Release();
  EXPECT_FALSE(b.HasStorage());
  EXPECT_EQ(b.Available(), 0);
  b.Release();  // releasing twice does nothing
}

TEST(BufferTest, WriteBeyondCapacityIsPartialWithBufferFull) {
  Buffer b = Buffer::New();
  std::string big(kSize + 10, 'x');
  auto r = b.Write(text(big));
  EXPECT_EQ(r.n, kSize);
  EXPECT_EQ(r.err.code(), errors::Code::kBufferFull);
  EXPECT_EQ(r.err.String(), "buffer is full");
  EXPECT_TRUE(b.IsFull());
  EXPECT_EQ(b.WriteByte(1).code(), errors::Code::kBufferFull);
}

TEST(BufferTest, CheckedIndexingRejectsBadPositions) {
  Buffer b = Buffer::New();
  (void)b.WriteString("hello");
  EXPECT_EQ(*b.Byte(1), 'e');
  EXPECT_FALSE(b.Byte(5));
  EXPECT_FALSE(b.Byte(-1));
  EXPECT_FALSE(b.SetByte(5, 0).Ok());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.BytesFrom(-2)->data()), 2), "lo");
  EXPECT_EQ(b.BytesTo(3)->size(), 3u);
  EXPECT_FALSE(b.BytesRange(2, 1));
  EXPECT_FALSE(b.BytesRange(0, 6));
  EXPECT_FALSE(b.BytesFrom(-6));
}

TEST(BufferTest, ExtendIsBoundedAndZeroFilled) {
  Buffer b = Buffer::New();
  auto room = b.Extend(10);
  ASSERT_TRUE(room);
  for (auto c : *room) EXPECT_EQ(c, 0);
  EXPECT_EQ(b.Len(), 10);
  auto over = b.Extend(kSize);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().String(), "extending out of bound");
  EXPECT_FALSE(b.Extend(-1));
  EXPECT_EQ(b.Len(), 10);
}

TEST(BufferTest, ResizeWindowsClampsAndZeroes) {
  Buffer b = Buffer::New();
  (void)b.WriteString("abcdef");
  ASSERT_TRUE(b.Resize(1, -1).Ok());
  EXPECT_EQ(b.String(), "bcde");
  EXPECT_EQ(b.Resize(3, 2).String(), "Invalid slice");
  EXPECT_EQ(b.String(), "bcde");
  // Growing exposes zeroed bytes, even where old content once was.
  ASSERT_TRUE(b.Resize(0, 2).Ok());
  ASSERT_TRUE(b.Resize(0, 4).Ok());
  EXPECT_EQ(b.String(), std::string("bc\0\0", 4));
  // A peer-supplied length past the storage is an error and changes nothing.
  EXPECT_FALSE(b.Resize(0, kSize).Ok());
  EXPECT_EQ(b.Len(), 4);
  // A start before the storage clamps to its first byte.
  ASSERT_TRUE(b.Resize(-100, 2).Ok());
  EXPECT_EQ(b.String(), "abc");
}

TEST(BufferTest, AdvanceClamps) {
  Buffer b = Buffer::New();
  (void)b.WriteString("abc");
  b.Advance(1);
  EXPECT_EQ(b.String(), "bc");
  b.Advance(100);
  EXPECT_TRUE(b.IsEmpty());
  b.Advance(-100);
  EXPECT_EQ(b.Len(), 3);
}

TEST(BufferTest, ReadsAndEndOfStream) {
  Buffer b = Buffer::New();
  (void)b.WriteString("abcd");
  std::uint8_t out[3];
  EXPECT_EQ(*b.Read(out), 3);
  EXPECT_EQ(*b.ReadByte(), 'd');
  EXPECT_TRUE(b.Read(out).error().IsEof());
  EXPECT_TRUE(b.ReadByte().error().IsEof());
  (void)b.WriteString("xy");
  EXPECT_TRUE(b.ReadBytes(3).error().IsEof());
  EXPECT_EQ(b.ReadBytes(2)->size(), 2u);
}

TEST(BufferTest, BorrowedStorageIsNeverPooled) {
  std::uint8_t storage[16];
  {
    Buffer b = Buffer::Borrow(storage);
    (void)b.WriteString("hi");
    EXPECT_EQ(b.Cap(), 16);
    EXPECT_EQ(storage[0], 'h');
  }
  Buffer s = Buffer::NewWithSize(100);
  EXPECT_EQ(s.Cap(), 2048);
  EXPECT_EQ(Buffer::NewWithSize(20000).Cap(), 32768);
  EXPECT_EQ(Buffer::NewWithSize(200000).Cap(), 200000);
}

TEST(BufferTest, PoolReusesReleasedStorage) {
  // Warm the pool, then a steady churn of buffers allocates nothing fresh.
  { Buffer a = Buffer::New(); }
  auto before = pool::FreshAllocations();
  for (int i = 0; i < 1000; ++i) {
    Buffer b = Buffer::New();
    (void)b.WriteString("x");
  }
  EXPECT_EQ(pool::FreshAllocations(), before);
}

TEST(BufferTest, ArraysCachedByAnEndedThreadGoToTheOthers) {
  // A thread ends with arrays in its own cache; they pass to the shared list whole, so a thread
  // started afterwards gets those very arrays and the heap makes none.
  constexpr int kArrays = 16;
  std::vector<std::uint8_t*> cached;
  std::thread([&] {
    std::vector<pool::Block> blocks;
    for (int i = 0; i < kArrays; ++i) {
      blocks.push_back(pool::Alloc(2048));
      std::memset(blocks.back().data, i, 2048);
    }
    for (auto& b : blocks) {
      cached.push_back(b.data);
      pool::Free(b);
    }
  }).join();
  const auto before = pool::FreshAllocations();
  std::vector<pool::Block> again;
  std::thread([&] {
    for (int i = 0; i < kArrays; ++i) again.push_back(pool::Alloc(2048));
  }).join();
  EXPECT_EQ(pool::FreshAllocations(), before);
  for (const auto& b : again) {
    EXPECT_NE(std::find(cached.begin(), cached.end(), b.data), cached.end());
    pool::Free(b);
  }
}

TEST(BufferTest, MoveTransfersOwnership) {
  Buffer a = Buffer::New();
  (void)a.WriteString("data");
  auto udp = std::make_shared<net::Destination>(net::UDPDestination(net::LocalHostIP(), 53));
  a.UDP = udp;
  Buffer b = std::move(a);
  EXPECT_FALSE(a.HasStorage());
  EXPECT_EQ(b.String(), "data");
  EXPECT_EQ(*b.UDP, *udp);
}

}  // namespace
}  // namespace tessik::buf
