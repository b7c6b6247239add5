#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "crypto/encoding.h"
#include "crypto/x25519.h"
#include "wg/keypair.h"
#include "wg/noise.h"

namespace orvane::wg {
namespace {

std::string Hex(ByteSpan b) { return crypto::HexEncode(b); }
Key32 Key(const std::string& hex) {
  Key32 k{};
  auto b = crypto::HexDecode(hex);
  if (b && b->size() == 32) std::copy(b->begin(), b->end(), k.begin());
  return k;
}

// data/handshake.txt: fixed keys and the bytes an independent Python model of the protocol made.
std::map<std::string, std::string> Vectors() {
  std::ifstream in(ORVANE_TEST_DATA_DIR "/handshake.txt");
  std::map<std::string, std::string> v;
  std::string name, value;
  while (in >> name >> value) v[name] = value;
  return v;
}

Identity RandomIdentity() { return *Identity::FromPrivate(crypto::X25519Generate().privateKey); }

TEST(Handshake, BytesMatchAnIndependentModel) {
  auto v = Vectors();
  ASSERT_FALSE(v.empty());
  const Identity ini = *Identity::FromPrivate(Key(v["initiator_private"]));
  const Identity rsp = *Identity::FromPrivate(Key(v["responder_private"]));
  const Key32 psk = Key(v["psk"]);
  Tai64n ts;
  auto tsBytes = *crypto::HexDecode(v["timestamp"]);
  std::copy(tsBytes.begin(), tsBytes.end(), ts.begin());
  const auto iIdx = std::uint32_t(std::stoul(v["initiator_index"]));
  const auto rIdx = std::uint32_t(std::stoul(v["responder_index"]));
  const auto now = Clock::now();

  InitiatorHandshake hs(ini, rsp.pub, psk);
  auto m = hs.Create(iIdx, ts, Key(v["initiator_ephemeral"]));
  ASSERT_TRUE(m);
  auto wire = EncodeInitiation(*m, 1);
  MacStamper(rsp.pub).Stamp(wire, now);
  EXPECT_EQ(Hex(wire), v["initiation"]);

  ASSERT_TRUE(CheckMac1(wire, rsp.pub));
  auto in = ConsumeInitiation(rsp, *DecodeInitiation(wire));
  ASSERT_TRUE(in);
  EXPECT_EQ(in->peerStatic, ini.pub);
  EXPECT_EQ(in->timestamp, ts);
  auto answer = Respond(*in, psk, rIdx, Key(v["responder_ephemeral"]));
  ASSERT_TRUE(answer);
  auto rwire = EncodeResponse(answer->first, 2);
  MacStamper(ini.pub).Stamp(rwire, now);
  EXPECT_EQ(Hex(rwire), v["response"]);

  auto keys = hs.Consume(*DecodeResponse(rwire));
  ASSERT_TRUE(keys);
  EXPECT_EQ(Hex(keys->send), v["initiator_send"]);
  EXPECT_EQ(Hex(keys->recv), v["initiator_recv"]);
  EXPECT_EQ(answer->second.send, keys->recv);
  EXPECT_EQ(answer->second.recv, keys->send);

  Keypair kp(*keys, now);
  const Bytes payload = *crypto::HexDecode(v["payload"]);
  std::optional<Bytes> data;
  for (int i = 0; i <= 7; ++i) data = kp.Seal(payload, 4);
  EXPECT_EQ(Hex(*data), v["data_counter7"]);
}

// A full handshake between our two sides; returns (initiator's, responder's) keypairs.
std::pair<Keypair, Keypair> Shake(const Identity& ini, const Identity& rsp, const Key32& psk) {
  InitiatorHandshake hs(ini, rsp.pub, psk);
  auto m = hs.Create(11, Tai64nNow());
  auto in = ConsumeInitiation(rsp, *m);
  EXPECT_TRUE(in);
  auto answer = Respond(*in, psk, 22);
  auto keys = hs.Consume(answer->first);
  EXPECT_TRUE(keys);
  return {Keypair(*keys, Clock::now()), Keypair(answer->second, Clock::now())};
}

TEST(Handshake, OurTwoSidesAgreeAndCarryDataBothWays) {
  const Identity ini = RandomIdentity(), rsp = RandomIdentity();
  Key32 psk{};
  psk[5] = 1;
  auto [a, b] = Shake(ini, rsp, psk);
  const Bytes up = {1, 2, 3}, down(1400, 0xee);
  auto w = a.Seal(up, 4);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->size(), kTransportHeaderSize + 16 + 16);  // padded to 16
  auto got = b.Open(*DecodeTransportHeader(*w), *w);
  ASSERT_TRUE(got);
  EXPECT_EQ(Bytes(got->begin(), got->begin() + 3), up);
  auto w2 = b.Seal(down, 4);
  auto got2 = a.Open(*DecodeTransportHeader(*w2), *w2);
  ASSERT_TRUE(got2);
  ASSERT_EQ(got2->size(), 1408u);  // zero padding up to a multiple of 16
  EXPECT_EQ(Bytes(got2->begin(), got2->begin() + 1400), down);
  EXPECT_EQ(Bytes(got2->begin() + 1400, got2->end()), Bytes(8, 0));
  // A keep-alive is an empty plaintext.
  auto ka = a.Seal({}, 4);
  EXPECT_EQ(ka->size(), kTransportMinSize);
  EXPECT_EQ(b.Open(*DecodeTransportHeader(*ka), *ka), Bytes{});
}

TEST(Handshake, MismatchedKeysOrGarbledMessagesFailWithoutSpendingTheHandshake) {
  const Identity ini = RandomIdentity(), rsp = RandomIdentity(), stranger = RandomIdentity();
  const Key32 psk{};
  InitiatorHandshake hs(ini, rsp.pub, psk);
  auto m = hs.Create(5, Tai64nNow());
  ASSERT_TRUE(m);
  // Only the addressed responder opens it; a garbled field breaks it.
  EXPECT_FALSE(ConsumeInitiation(stranger, *m));
  for (auto garble : {+[](Initiation& x) { x.ephemeral[3] ^= 1; },
                      +[](Initiation& x) { x.encStatic[40] ^= 1; },
                      +[](Initiation& x) { x.encTimestamp[0] ^= 1; }}) {
    Initiation bad = *m;
    garble(bad);
    EXPECT_FALSE(ConsumeInitiation(rsp, bad));
  }
  auto in = ConsumeInitiation(rsp, *m);
  ASSERT_TRUE(in);
  // A response under another pre-shared key, to another index, or garbled is refused, and the
  // genuine one still completes afterwards.
  Key32 otherPsk{};
  otherPsk[0] = 1;
  EXPECT_FALSE(hs.Consume(Respond(*in, otherPsk, 9)->first));
  auto answer = Respond(*in, psk, 9);
  Response wrongIndex = answer->first;
  wrongIndex.receiver ^= 1;
  EXPECT_FALSE(hs.Consume(wrongIndex));
  Response garbled = answer->first;
  garbled.encNothing[0] ^= 1;
  EXPECT_FALSE(hs.Consume(garbled));
  EXPECT_TRUE(hs.Pending());
  auto keys = hs.Consume(answer->first);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->send, answer->second.recv);
  // Spent: the same response again gives nothing.
  EXPECT_FALSE(hs.Consume(answer->first));
}

TEST(Handshake, Mac1BindsTheReceiverAndEveryByte) {
  const Identity rsp = RandomIdentity(), other = RandomIdentity();
  InitiatorHandshake hs(RandomIdentity(), rsp.pub, {});
  auto wire = EncodeInitiation(*hs.Create(1, Tai64nNow()), 1);
  MacStamper(rsp.pub).Stamp(wire, Clock::now());
  EXPECT_TRUE(CheckMac1(wire, rsp.pub));
  EXPECT_FALSE(CheckMac1(wire, other.pub));
  for (std::size_t i : {0, 4, 8, 100, 115, 116, 131}) {
    auto bad = wire;
    bad[i] ^= 0x80;
    EXPECT_FALSE(CheckMac1(bad, rsp.pub)) << i;
  }
  // mac2 is outside mac1's cover.
  auto late = wire;
  late[140] ^= 1;
  EXPECT_TRUE(CheckMac1(late, rsp.pub));
}

TEST(Cookie, ReplyGivesTheInitiatorAMac2TheResponderAccepts) {
  const Identity rsp = RandomIdentity();
  const auto t0 = Clock::now();
  const Bytes addr = {127, 0, 0, 1, 0x12, 0x34}, otherAddr = {127, 0, 0, 2, 0x12, 0x34};
  InitiatorHandshake hs(RandomIdentity(), rsp.pub, {});
  MacStamper stamper(rsp.pub);
  CookieChecker checker(rsp.pub);

  auto first = EncodeInitiation(*hs.Create(1, Tai64nNow()), 1);
  stamper.Stamp(first, t0);
  EXPECT_FALSE(checker.CheckMac2(first, addr, t0));
  const CookieReply reply = checker.MakeReply(first, 1, addr, t0);
  auto replyWire = EncodeCookieReply(reply, 3);
  EXPECT_EQ(replyWire.size(), kCookieReplySize);

  CookieReply garbled = reply;
  garbled.encCookie[0] ^= 1;
  EXPECT_FALSE(stamper.ConsumeCookieReply(garbled, t0));
  EXPECT_FALSE(stamper.HasCookie(t0));
  ASSERT_TRUE(stamper.ConsumeCookieReply(*DecodeCookieReply(replyWire), t0));

  auto second = EncodeInitiation(*hs.Create(2, Tai64nNow()), 1);
  stamper.Stamp(second, t0 + std::chrono::seconds(1));
  EXPECT_TRUE(CheckMac1(second, rsp.pub));
  EXPECT_TRUE(checker.CheckMac2(second, addr, t0 + std::chrono::seconds(1)));
  EXPECT_FALSE(checker.CheckMac2(second, otherAddr, t0 + std::chrono::seconds(1)));
  // The responder's secret changes after two minutes, and the initiator's cookie expires.
  EXPECT_FALSE(checker.CheckMac2(second, addr, t0 + kCookieLifetime));
  EXPECT_FALSE(stamper.HasCookie(t0 + kCookieLifetime));

  // A reply bound to an earlier message's mac1 does not open for the later one.
  const CookieReply stale = checker.MakeReply(first, 1, addr, t0 + kCookieLifetime);
  EXPECT_FALSE(stamper.ConsumeCookieReply(stale, t0 + kCookieLifetime));
}

TEST(Transport, ReplayedGarbledOrMisaddressedDataIsDroppedWithoutStateChange) {
  auto [a, b] = Shake(RandomIdentity(), RandomIdentity(), {});
  std::vector<Bytes> sent;
  for (int i = 0; i < 3; ++i) sent.push_back(*a.Seal(Bytes{std::uint8_t(i)}, 4));
  auto open = [&](const Bytes& w) { return b.Open(*DecodeTransportHeader(w), w).has_value(); };

  Bytes garbled = sent[1];
  garbled.back() ^= 1;
  EXPECT_FALSE(open(garbled));
  // Its counter was not taken: the genuine packet with that counter still opens.
  Bytes forgedCounter = sent[0];
  PutLe64(&forgedCounter[8], 2);
  EXPECT_FALSE(open(forgedCounter));
  EXPECT_TRUE(open(sent[2]));
  EXPECT_TRUE(open(sent[0]));  // out of order inside the window
  EXPECT_TRUE(open(sent[1]));
  for (const auto& w : sent) EXPECT_FALSE(open(w));  // replays
  Bytes misaddressed = *a.Seal({}, 4);
  PutLe32(&misaddressed[4], b.LocalIndex() + 1);
  EXPECT_FALSE(open(misaddressed));
}

TEST(Transport, ReplayWindowKeepsItsSizeAcrossJumps) {
  struct Step {
    std::uint64_t counter;
    bool fresh;
  };
  constexpr std::uint64_t W = ReplayWindow::kSize;
  const std::vector<Step> steps = {
      {0, true},          {0, false},          {5, true},           {3, true},
      {5, false},         {W + 10, true},      {11, true},          {10, false},  // 10 fell out
      {W + 10, false},    {W + 9, true},       {10 * W, true},      {9 * W + 1, true},
      {9 * W, false},     {10 * W - 1, true},  {kRejectAfterMessages, false},
  };
  ReplayWindow w;
  for (const auto& s : steps) {
    EXPECT_EQ(w.Fresh(s.counter), s.fresh) << s.counter;
    if (w.Fresh(s.counter)) w.Mark(s.counter);
  }
}

}  // namespace
}  // namespace orvane::wg
