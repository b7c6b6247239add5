#include <gtest/gtest.h>

#include "crypto/x25519.h"
#include "wg/noise.h"

namespace orvane::wg {
namespace {

Bytes AnInitiation(std::uint32_t type) {
  const Identity rsp = *Identity::FromPrivate(crypto::X25519Generate().privateKey);
  InitiatorHandshake hs(*Identity::FromPrivate(crypto::X25519Generate().privateKey), rsp.pub, {});
  auto w = EncodeInitiation(*hs.Create(0x11223344, Tai64nNow()), type);
  return Bytes(w.begin(), w.end());
}

TEST(Framing, WithoutObfuscationTheWireIsPlainWireGuard) {
  const Obfuscation plain;
  EXPECT_EQ(ValidateObfuscation(plain), "");
  EXPECT_TRUE(JunkPackets(plain).empty());
  const Bytes wire = Frame(AnInitiation(plain.h1), plain.s1);
  ASSERT_EQ(wire.size(), 148u);
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 8), (Bytes{1, 0, 0, 0, 0x44, 0x33, 0x22, 0x11}));
  auto f = Classify(wire, plain);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, Kind::kInitiation);

  auto r = EncodeResponse(Response{7, 9, {}, {}, {}, {}}, plain.h2);
  EXPECT_EQ(Bytes(r.begin(), r.begin() + 12), (Bytes{2, 0, 0, 0, 7, 0, 0, 0, 9, 0, 0, 0}));
  auto c = EncodeCookieReply(CookieReply{9, {}, {}}, plain.h3);
  EXPECT_EQ(Bytes(c.begin(), c.begin() + 8), (Bytes{3, 0, 0, 0, 9, 0, 0, 0}));
}

TEST(Framing, ObfuscatedMessagesAreFoundBySizeAndHeader) {
  Obfuscation o;
  o.jc = 4, o.jmin = 40, o.jmax = 70, o.s1 = 52, o.s2 = 87;
  o.h1 = 1127571208, o.h2 = 2042817406, o.h3 = 381941734, o.h4 = 3495027563;
  ASSERT_EQ(ValidateObfuscation(o), "");

  const auto junk = JunkPackets(o);
  ASSERT_EQ(junk.size(), 4u);
  for (const auto& j : junk) {
    EXPECT_GE(j.size(), 40u);
    EXPECT_LE(j.size(), 70u);
    EXPECT_FALSE(Classify(j, o));
  }

  const Bytes init = Frame(AnInitiation(o.h1), o.s1);
  ASSERT_EQ(init.size(), 52u + 148u);
  auto f = Classify(init, o);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, Kind::kInitiation);
  EXPECT_EQ(f->msg.size(), 148u);
  EXPECT_EQ(GetLe32(f->msg.data()), o.h1);
  EXPECT_EQ(DecodeInitiation(f->msg)->sender, 0x11223344u);

  auto resp = EncodeResponse(Response{}, o.h2);
  auto rf = Classify(Frame(resp, o.s2), o);
  ASSERT_TRUE(rf);
  EXPECT_EQ(rf->kind, Kind::kResponse);

  struct Case {
    const char* what;
    Bytes datagram;
  };
  Bytes plainType = init;
  PutLe32(&plainType[o.s1], 1);
  Bytes shortPad(init.begin() + 1, init.end());
  const std::vector<Case> refused = {
      {"plain WireGuard header", plainType},
      {"padding one byte short", shortPad},
      {"unpadded initiation", AnInitiation(o.h1)},
      {"response without padding", Bytes(resp.begin(), resp.end())},
      {"transport too short", Bytes(kTransportMinSize - 1, 0)},
      {"empty", {}},
  };
  for (const auto& c : refused) EXPECT_FALSE(Classify(c.datagram, o)) << c.what;

  Bytes data(kTransportMinSize, 0);
  PutLe32(data.data(), o.h4);
  EXPECT_EQ(Classify(data, o)->kind, Kind::kTransport);
  Bytes cookie(kCookieReplySize, 0);
  PutLe32(cookie.data(), o.h3);
  EXPECT_EQ(Classify(cookie, o)->kind, Kind::kCookieReply);
}

TEST(Framing, UnusableObfuscationIsRefused) {
  struct Case {
    const char* what;
    Obfuscation o;
  };
  auto with = [](auto f) {
    Obfuscation o;
    f(o);
    return o;
  };
  const std::vector<Case> cases = {
      {"equal headers", with([](Obfuscation& o) { o.h3 = o.h1; })},
      {"jmin above jmax", with([](Obfuscation& o) { o.jc = 1, o.jmin = 9, o.jmax = 8; })},
      {"zero-size junk", with([](Obfuscation& o) { o.jc = 1, o.jmin = 0, o.jmax = 8; })},
      {"huge junk", with([](Obfuscation& o) { o.jc = 1, o.jmin = 1, o.jmax = 70000; })},
      {"huge padding", with([](Obfuscation& o) { o.s1 = 5000; })},
      {"same padded sizes", with([](Obfuscation& o) { o.s1 = 10, o.s2 = 66; })},
  };
  for (const auto& c : cases) EXPECT_NE(ValidateObfuscation(c.o), "") << c.what;
}

TEST(Obfuscation, ListOnACommandLineParsesStrictly) {
  const auto full = ParseObfuscationList("4,40,70,52,31,101,102,103,104");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->jc, 4u);
  EXPECT_EQ(full->jmax, 70u);
  EXPECT_EQ(full->s2, 31u);
  EXPECT_EQ(full->h4, 104u);
  const auto part = ParseObfuscationList("3,10,20");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->jmin, 10u);
  EXPECT_EQ(part->h1, Obfuscation{}.h1);
  for (const char* bad : {"1,,2", "1,2,", "x", "-1", "1 ", "4294967296", "1,2,3,4,5,6,7,8,9,10"})
    EXPECT_FALSE(ParseObfuscationList(bad)) << bad;
}

}  // namespace
}  // namespace orvane::wg
