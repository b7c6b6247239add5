// Vision framing: the frame headers, padding lengths, unpadding across reads, the inner-TLS
// filter and the reshaping of long buffers.
#include "tessik/proxy/vision/vision.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessik::proxy::vision {
namespace {

using Bytes = std::vector<std::uint8_t>;

const Uuid kUuid = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};

buf::Buffer bufOf(const Bytes& b) { return buf::Buffer::FromBytes(b); }
Bytes bytesOf(const buf::Buffer& b) { return Bytes(b.Bytes().begin(), b.Bytes().end()); }

std::int32_t be16(const Bytes& b, std::size_t at) { return (b[at] << 8) | b[at + 1]; }

// One application-data record with a body of n bytes of `fill`.
Bytes appData(std::size_t n, std::uint8_t fill = 0xaa) {
  Bytes r = {0x17, 0x03, 0x03, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  r.insert(r.end(), n, fill);
  return r;
}

// A ServerHello record: session id of `sidLen` bytes, then the suite, then supported_versions
// naming TLS 1.3 when tls13.
Bytes serverHello(std::uint16_t suite, bool tls13, std::uint8_t sidLen = 32) {
  Bytes body = {0x02, 0, 0, 0, 0x03, 0x03};  // type, 3-byte length (unchecked), legacy version
  body.insert(body.end(), 32, 0x5a);         // random
  body.push_back(sidLen);
  body.insert(body.end(), sidLen, 0x33);
  body.push_back(static_cast<std::uint8_t>(suite >> 8));
  body.push_back(static_cast<std::uint8_t>(suite));
  body.push_back(0);  // compression
  Bytes ext = {0x00, 0x33, 0x00, 0x24};       // key_share header, then 36 bytes
  ext.insert(ext.end(), 36, 0x44);
  if (tls13) ext.insert(ext.end(), {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04});
  body.push_back(static_cast<std::uint8_t>(ext.size() >> 8));
  body.push_back(static_cast<std::uint8_t>(ext.size()));
  body.insert(body.end(), ext.begin(), ext.end());
  Bytes rec = {0x16, 0x03, 0x03, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  rec.insert(rec.end(), body.begin(), body.end());
  return rec;
}

TEST(VisionPaddingTest, OnlyTheFirstFrameCarriesTheUuid) {
  std::optional<Uuid> once = kUuid;
  Testseed seed;
  Bytes first = bytesOf(ZeltPadding(bufOf({'h', 'i'}), kCommandContinue, once, false, seed));
  EXPECT_FALSE(once.has_value());
  ASSERT_GE(first.size(), 23u);
  EXPECT_TRUE(std::equal(kUuid.begin(), kUuid.end(), first.begin()));
  EXPECT_EQ(first[16], kCommandContinue);
  EXPECT_EQ(be16(first, 17), 2);
  EXPECT_EQ(first[21], 'h');
  EXPECT_EQ(first.size(), 21u + 2 + be16(first, 19));

  Bytes later = bytesOf(ZeltPadding(bufOf({'x'}), kCommandDirect, once, false, seed));
  EXPECT_EQ(later[0], kCommandDirect);
  EXPECT_EQ(be16(later, 1), 1);
  EXPECT_EQ(later[5], 'x');
  EXPECT_EQ(later.size(), 5u + 1 + be16(later, 3));
  for (std::size_t i = 6; i < later.size(); ++i) EXPECT_EQ(later[i], 0) << "padding is zeros";
}

TEST(VisionPaddingTest, PaddingLengthsByCase) {
  std::optional<Uuid> none;
  Testseed seed;
  for (int i = 0; i < 200; ++i) {
    // The camouflage write: no content, long padding of 900 to 1399 bytes.
    Bytes empty = bytesOf(ZeltPadding(buf::Buffer(), kCommandContinue, none, true, seed));
    EXPECT_EQ(be16(empty, 1), 0);
    EXPECT_GE(be16(empty, 3), 900);
    EXPECT_LE(be16(empty, 3), 1399);
    // 1000 bytes of content: past s0, so short padding below 256.
    EXPECT_LT(PaddingLength(1000, true, seed), 256);
    // Long padding fills short content up to 900..1399 bytes in all.
    std::int32_t p = PaddingLength(100, true, seed);
    EXPECT_GE(100 + p, 900);
    EXPECT_LE(100 + p, 1399);
  }
}

TEST(VisionPaddingTest, AccountSeedsAreClampedIntoTheFrame) {
  // s2 below the content asks for negative padding; s3 far beyond the frame asks for too much.
  Testseed odd = Testseed::From({900, 1, 100, 1000000});
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(PaddingLength(500, true, odd), 0);
    std::int32_t p = PaddingLength(8000, false, odd);
    EXPECT_GE(p, 0);
    EXPECT_LE(p, kMaxFramePayload - 8000);
  }
  std::optional<Uuid> once = kUuid;
  Bytes full = bytesOf(ZeltPadding(bufOf(Bytes(8000, 1)), kCommandContinue, once, false, odd));
  EXPECT_LE(full.size(), static_cast<std::size_t>(buf::kSize));
  // Fewer than four values keep the defaults.
  EXPECT_EQ(Testseed::From({1, 2, 3}).s0, 900u);
}

TEST(VisionUnpaddingTest, FramesSplitAcrossReadsAreReassembled) {
  std::optional<Uuid> once = kUuid;
  Testseed seed;
  Bytes stream = bytesOf(ZeltPadding(bufOf({'a', 'b', 'c', 'd', 'e', 'f'}), kCommandContinue, once, true, seed));
  Bytes second = bytesOf(ZeltPadding(bufOf({'g', 'h'}), kCommandEnd, once, false, seed));
  stream.insert(stream.end(), second.begin(), second.end());
  stream.insert(stream.end(), {'r', 'a', 'w'});

  TrafficState st(kUuid);
  // Cut inside the first frame's content: "abc" | "def…".
  std::size_t cut = 21 + 3;
  Bytes a(stream.begin(), stream.begin() + cut), b(stream.begin() + cut, stream.end());
  EXPECT_EQ(bytesOf(ZeltUnpadding(bufOf(a), st, false)), (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(bytesOf(ZeltUnpadding(bufOf(b), st, false)), (Bytes{'d', 'e', 'f', 'g', 'h', 'r', 'a', 'w'}));
  EXPECT_EQ(st.Outbound.CurrentCommand, kCommandEnd);
  EXPECT_EQ(st.Outbound.RemainingCommand, -1);
  EXPECT_EQ(st.Inbound.RemainingCommand, -1) << "the other direction is untouched";
}

TEST(VisionUnpaddingTest, HeaderSplitByteByByte) {
  std::optional<Uuid> once = kUuid;
  Testseed seed;
  Bytes stream = bytesOf(ZeltPadding(bufOf({'x', 'y'}), kCommandContinue, once, true, seed));
  Bytes next = bytesOf(ZeltPadding(bufOf({'z'}), kCommandDirect, once, true, seed));
  stream.insert(stream.end(), next.begin(), next.end());
  TrafficState st(kUuid);
  Bytes got = bytesOf(ZeltUnpadding(bufOf(Bytes(stream.begin(), stream.begin() + 21)), st, true));
  for (std::size_t i = 21; i < stream.size(); ++i) {
    Bytes part = bytesOf(ZeltUnpadding(bufOf({stream[i]}), st, true));
    got.insert(got.end(), part.begin(), part.end());
  }
  EXPECT_EQ(got, (Bytes{'x', 'y', 'z'}));
  EXPECT_EQ(st.Inbound.CurrentCommand, kCommandDirect);
}

TEST(VisionUnpaddingTest, UnframedStreamsPassThrough) {
  TrafficState st(kUuid);
  Bytes plain(40, 'p');
  EXPECT_EQ(bytesOf(ZeltUnpadding(bufOf(plain), st, false)), plain);
  // The UUID alone, without a whole header after it, is not taken for a frame.
  Bytes shortOne(kUuid.begin(), kUuid.end());
  shortOne.insert(shortOne.end(), {0, 0, 1});
  EXPECT_EQ(bytesOf(ZeltUnpadding(bufOf(shortOne), st, false)), shortOne);
}

struct FilterCase {
  const char* name;
  Bytes hello;
  bool enable, tls12orAbove;
  std::uint16_t cipher;
};

TEST(VisionFilterTest, ServerHelloClassification) {
  std::vector<FilterCase> cases = {
      {"tls13 aes128gcm", serverHello(0x1301, true), true, true, 0x1301},
      {"tls13 chacha", serverHello(0x1303, true), true, true, 0x1303},
      {"tls13 ccm8", serverHello(0x1305, true), false, true, 0x1305},
      {"tls13 unknown suite", serverHello(0xc02f, true), false, true, 0xc02f},
      {"tls12", serverHello(0xc02f, false), false, true, 0xc02f},
      // A session-id length pointing past the bytes present names no suite.
      {"session id past the end", [] {
         Bytes h = serverHello(0x1301, true, 32);
         h[43] = 250;
         return h;
       }(), false, true, 0},
  };
  for (const auto& c : cases) {
    TrafficState st(kUuid);
    buf::MultiBuffer mb(bufOf(c.hello));
    ZeltFilterTls(mb, st);
    EXPECT_EQ(st.EnableZelt.load(), c.enable) << c.name;
    EXPECT_EQ(st.IsTLS12orAbove.load(), c.tls12orAbove) << c.name;
    EXPECT_TRUE(st.IsTLS.load()) << c.name;
    EXPECT_EQ(st.Cipher.load(), c.cipher) << c.name;
    EXPECT_EQ(st.NumberOfPacketToFilter.load(), 0) << c.name << ": the version is known";
  }
}

TEST(VisionFilterTest, ClientHelloAndPlainTraffic) {
  TrafficState st(kUuid);
  buf::MultiBuffer hello(bufOf({0x16, 0x03, 0x01, 0x00, 0x10, 0x01, 0, 0, 0}));
  ZeltFilterTls(hello, st);
  EXPECT_TRUE(st.IsTLS.load());
  EXPECT_FALSE(st.IsTLS12orAbove.load());
  EXPECT_EQ(st.NumberOfPacketToFilter.load(), 7);

  TrafficState plain(kUuid);
  for (int i = 0; i < 8; ++i) {
    buf::MultiBuffer mb(bufOf({'G', 'E', 'T', ' ', '/', ' '}));
    mb.PushBack(buf::Buffer());  // absent buffers are not counted
    ZeltFilterTls(mb, plain);
  }
  EXPECT_FALSE(plain.IsTLS.load());
  EXPECT_EQ(plain.NumberOfPacketToFilter.load(), 0);
}

TEST(VisionFilterTest, ServerHelloAcrossBuffers) {
  Bytes h = serverHello(0x1302, true);
  Bytes a(h.begin(), h.begin() + 80), b(h.begin() + 80, h.end());
  TrafficState st(kUuid);
  buf::MultiBuffer first(bufOf(a));
  ZeltFilterTls(first, st);
  EXPECT_FALSE(st.EnableZelt.load());
  EXPECT_GT(st.RemainingServerHello.load(), 0);
  buf::MultiBuffer second(bufOf(b));
  ZeltFilterTls(second, st);
  EXPECT_TRUE(st.EnableZelt.load());
  EXPECT_EQ(st.NumberOfPacketToFilter.load(), 0);
}

TEST(VisionRecordTest, CompleteRecords) {
  auto mbOf = [](std::vector<Bytes> parts) {
    buf::MultiBuffer mb;
    for (auto& p : parts) mb.PushBack(bufOf(p));
    return mb;
  };
  Bytes two = appData(10);
  Bytes r2 = appData(3);
  two.insert(two.end(), r2.begin(), r2.end());
  EXPECT_TRUE(IsCompleteRecord(mbOf({})));
  EXPECT_TRUE(IsCompleteRecord(mbOf({appData(1)})));
  EXPECT_TRUE(IsCompleteRecord(mbOf({two})));
  EXPECT_TRUE(IsCompleteRecord(mbOf({Bytes(two.begin(), two.begin() + 7), Bytes(two.begin() + 7, two.end())})));
  EXPECT_FALSE(IsCompleteRecord(mbOf({Bytes(two.begin(), two.end() - 1)})));
  Bytes trailing = appData(4);
  trailing.push_back(0x17);
  EXPECT_FALSE(IsCompleteRecord(mbOf({trailing})));
  EXPECT_FALSE(IsCompleteRecord(mbOf({{0x17, 0x03, 0x03, 0x00, 0x00}}))) << "zero length";
  EXPECT_FALSE(IsCompleteRecord(mbOf({{0x16, 0x03, 0x03, 0x00, 0x01, 0x00}})));
}

TEST(VisionReshapeTest, LongBuffersSplitAtTheLastRecordOrAt4096) {
  struct Case {
    const char* name;
    std::size_t len;
    std::optional<std::size_t> recordAt;
    std::size_t splitAt;  // 0: unchanged
  };
  std::vector<Case> cases = {
      {"8170 bytes stay", 8170, std::nullopt, 0},
      {"8191 no record", 8191, std::nullopt, 4096},
      {"8191 record at 5000", 8191, 5000, 5000},
      {"8191 record at 21", 8191, 21, 21},
      {"8191 record at 20", 8191, 20, 4096},
      {"8191 record at 8171", 8191, 8171, 8171},
      {"8191 record at 8172", 8191, 8172, 4096},
      {"8171 bytes split", 8171, std::nullopt, 4096},
  };
  for (const auto& c : cases) {
    Bytes data(c.len, 0x01);
    if (c.recordAt) std::copy_n(kTlsApplicationDataStart, 3, data.begin() + static_cast<std::ptrdiff_t>(*c.recordAt));
    buf::MultiBuffer mb(bufOf({'s', 'm', 'a', 'l', 'l'}));
    mb.PushBack(bufOf(data));
    buf::MultiBuffer out = ReshapeMultiBuffer(std::move(mb));
    if (c.splitAt == 0) {
      ASSERT_EQ(out.Size(), 2u) << c.name;
      continue;
    }
    ASSERT_EQ(out.Size(), 3u) << c.name;
    EXPECT_EQ(out[0].Len(), 5) << c.name;
    EXPECT_EQ(static_cast<std::size_t>(out[1].Len()), c.splitAt) << c.name;
    EXPECT_EQ(static_cast<std::size_t>(out[2].Len()), c.len - c.splitAt) << c.name;
    Bytes joined = bytesOf(out[1]);
    Bytes rest = bytesOf(out[2]);
    joined.insert(joined.end(), rest.begin(), rest.end());
    EXPECT_EQ(joined, data) << c.name;
  }
}

}  // namespace
}  // namespace tessik::proxy::vision
