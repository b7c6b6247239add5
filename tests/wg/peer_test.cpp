#include <gtest/gtest.h>

#include "crypto/x25519.h"
#include "wg/peer.h"

namespace orvane::wg {
namespace {

using std::chrono::seconds;

// A minimal IPv4 packet of `size` bytes (only the version and total length matter here).
Bytes Ip(std::size_t size, std::uint8_t fill) {
  Bytes p(size, fill);
  p[0] = 0x45;
  p[2] = std::uint8_t(size >> 8);
  p[3] = std::uint8_t(size);
  return p;
}

Obfuscation Awg() {
  Obfuscation o;
  o.jc = 3, o.jmin = 10, o.jmax = 20, o.s1 = 15, o.s2 = 30;
  o.h1 = 0xAA01, o.h2 = 0xAA02, o.h3 = 0xAA03, o.h4 = 0xAA04;
  return o;
}

struct World {
  Identity c = *Identity::FromPrivate(crypto::X25519Generate().privateKey);
  Identity s = *Identity::FromPrivate(crypto::X25519Generate().privateKey);
  Clock::time_point now = Clock::now();
  Peer client, server;
  explicit World(Obfuscation o, seconds keepalive = seconds(0))
      : client(PeerConfig{c, s.pub, {}, o, true, keepalive}), server(PeerConfig{s, c.pub, {}, o, false}) {}

  // Delivers every datagram of `out` to `to`; returns what `to` produced.
  Peer::Out Deliver(const Peer::Out& out, Peer& to) {
    Peer::Out back;
    for (const auto& d : out.datagrams) to.Receive(d, now, back);
    return back;
  }
};

TEST(Peer, ObfuscatedHandshakeThenDataBothWays) {
  World w(Awg());
  Peer::Out c1;
  const Bytes up = Ip(60, 0x11);
  w.client.Send(up, w.now, c1);
  ASSERT_EQ(c1.datagrams.size(), 4u);  // three junk datagrams, then the padded initiation
  for (int i = 0; i < 3; ++i) {
    EXPECT_GE(c1.datagrams[i].size(), 10u);
    EXPECT_LE(c1.datagrams[i].size(), 20u);
  }
  EXPECT_EQ(c1.datagrams[3].size(), 15u + kInitiationSize);
  EXPECT_EQ(GetLe32(c1.datagrams[3].data() + 15), 0xAA01u);

  auto s1 = w.Deliver(c1, w.server);
  ASSERT_EQ(s1.datagrams.size(), 1u);
  EXPECT_EQ(s1.datagrams[0].size(), 30u + kResponseSize);
  EXPECT_FALSE(w.server.Established(w.now));  // not before the initiator's first data

  auto c2 = w.Deliver(s1, w.client);
  ASSERT_EQ(c2.datagrams.size(), 1u);  // the queued packet
  EXPECT_EQ(GetLe32(c2.datagrams[0].data()), 0xAA04u);
  auto s2 = w.Deliver(c2, w.server);
  ASSERT_EQ(s2.packets.size(), 1u);
  EXPECT_EQ(s2.packets[0], up);
  EXPECT_TRUE(w.server.Established(w.now));

  Peer::Out s3;
  const Bytes down = Ip(1300, 0x22);
  w.server.Send(down, w.now, s3);
  auto c3 = w.Deliver(s3, w.client);
  ASSERT_EQ(c3.packets.size(), 1u);
  EXPECT_EQ(c3.packets[0], down);
  EXPECT_EQ(w.client.Dropped(), 0u);
  EXPECT_EQ(w.server.Dropped(), 3u);  // the junk
}

TEST(Peer, LostInitiationIsRetriedAndAReplayedOneChangesNothing) {
  World w(Obfuscation{});
  Peer::Out lost;
  w.client.Send(Ip(40, 1), w.now, lost);
  ASSERT_EQ(lost.datagrams.size(), 1u);

  Peer::Out early;
  w.client.Tick(w.now + seconds(4), early);
  EXPECT_TRUE(early.datagrams.empty());
  w.now += kRekeyTimeout;
  Peer::Out retry;
  w.client.Tick(w.now, retry);
  ASSERT_EQ(retry.datagrams.size(), 1u);

  auto resp = w.Deliver(retry, w.server);
  ASSERT_EQ(resp.datagrams.size(), 1u);
  auto data = w.Deliver(w.Deliver(resp, w.client), w.server);
  ASSERT_EQ(data.packets.size(), 1u);

  // The first initiation arriving late, or the second again: older or equal timestamps.
  const auto dropped = w.server.Dropped();
  EXPECT_TRUE(w.Deliver(lost, w.server).datagrams.empty());
  EXPECT_TRUE(w.Deliver(retry, w.server).datagrams.empty());
  EXPECT_EQ(w.server.Dropped(), dropped + 2);
  Peer::Out still;
  w.server.Send(Ip(40, 2), w.now, still);
  EXPECT_EQ(w.Deliver(still, w.client).packets.size(), 1u);
}

TEST(Peer, RekeysWhileOldKeysStillOpenPacketsInFlight) {
  World w(Obfuscation{});
  Peer::Out c1;
  w.client.Send(Ip(40, 1), w.now, c1);
  w.Deliver(w.Deliver(w.Deliver(c1, w.server), w.client), w.server);
  ASSERT_EQ(w.client.HandshakesCompleted(), 1u);

  w.now += kRekeyAfterTime;
  Peer::Out inFlight;
  w.server.Send(Ip(40, 3), w.now, inFlight);  // sealed under the first keys
  Peer::Out rekey;
  w.client.Tick(w.now, rekey);
  ASSERT_EQ(rekey.datagrams.size(), 1u);
  auto resp = w.Deliver(rekey, w.server);
  auto confirm = w.Deliver(resp, w.client);
  EXPECT_EQ(w.client.HandshakesCompleted(), 2u);
  EXPECT_EQ(w.Deliver(inFlight, w.client).packets.size(), 1u);
  w.Deliver(confirm, w.server);
  EXPECT_EQ(w.server.HandshakesCompleted(), 2u);
}

TEST(Peer, KeepalivesAndAGiveUpAfterTheAttemptTime) {
  World w(Obfuscation{}, seconds(25));
  Peer::Out c1;
  w.client.Send(Ip(40, 1), w.now, c1);
  w.Deliver(w.Deliver(w.Deliver(c1, w.server), w.client), w.server);
  // The server got data and sent nothing back: it answers with a keep-alive after ten seconds,
  // which also tells the client its data arrived (else it would start a new handshake).
  Peer::Out quiet, passive;
  w.server.Tick(w.now + seconds(9), quiet);
  EXPECT_TRUE(quiet.datagrams.empty());
  w.now += kKeepaliveTimeout;
  w.server.Tick(w.now, passive);
  ASSERT_EQ(passive.datagrams.size(), 1u);
  EXPECT_EQ(passive.datagrams[0].size(), kTransportMinSize);
  w.Deliver(passive, w.client);
  w.now -= kKeepaliveTimeout;
  Peer::Out ka;
  w.client.Tick(w.now + seconds(25), ka);
  ASSERT_EQ(ka.datagrams.size(), 1u);
  EXPECT_EQ(ka.datagrams[0].size(), kTransportMinSize);

  // A peer that never answers: retries every five seconds, then the queue is dropped.
  World silent(Obfuscation{});
  Peer::Out first;
  silent.client.Send(Ip(40, 1), silent.now, first);
  std::size_t tries = 1;
  for (auto t = seconds(1); t <= kRekeyAttemptTime; t += seconds(1)) {
    Peer::Out o;
    silent.client.Tick(silent.now + t, o);
    tries += o.datagrams.size();
  }
  EXPECT_EQ(tries, std::size_t(kRekeyAttemptTime / kRekeyTimeout));
  EXPECT_EQ(silent.client.Dropped(), 1u);
}

}  // namespace
}  // namespace orvane::wg

namespace orvane::wg {
namespace {

TEST(PeerTable, FindsEachDeviceByKeyOrIndexAndAnswersNoStranger) {
  const Identity server = *Identity::FromPrivate(crypto::X25519Generate().privateKey);
  const Obfuscation obf = Awg();
  PeerTable table(server, obf);
  std::vector<Identity> devices;
  std::vector<std::unique_ptr<Peer>> clients;
  for (int i = 0; i < 3; ++i) {
    devices.push_back(*Identity::FromPrivate(crypto::X25519Generate().privateKey));
    if (i < 2) table.Add(devices.back().pub);
    clients.push_back(std::make_unique<Peer>(PeerConfig{devices.back(), server.pub, {}, obf, true}));
  }
  const auto now = Clock::now();
  for (int i = 0; i < 3; ++i) {
    Peer::Out c1, s1, c2, s2;
    clients[i]->Send(Ip(40 + i, std::uint8_t(i)), now, c1);
    for (const auto& d : c1.datagrams) {
      Peer* who = table.Receive(d, now, s1);
      if (who) EXPECT_EQ(who->PeerKey(), devices[i].pub);
    }
    if (i == 2) {  // not added: nothing answers it
      EXPECT_TRUE(s1.datagrams.empty());
      continue;
    }
    ASSERT_EQ(s1.datagrams.size(), 1u);
    for (const auto& d : s1.datagrams) clients[i]->Receive(d, now, c2);
    ASSERT_EQ(c2.datagrams.size(), 1u);
    Peer* who = table.Receive(c2.datagrams[0], now, s2);
    ASSERT_TRUE(who);
    EXPECT_EQ(who->PeerKey(), devices[i].pub);
    ASSERT_EQ(s2.packets.size(), 1u);
    EXPECT_EQ(s2.packets[0], Ip(40 + i, std::uint8_t(i)));
  }
  // Each device's data reaches its own peer; the server answers each over its own keys.
  for (int i = 0; i < 2; ++i) {
    Peer::Out down, got;
    table.Find(devices[i].pub)->Send(Ip(60, 9), now, down);
    ASSERT_EQ(down.datagrams.size(), 1u);
    clients[1 - i]->Receive(down.datagrams[0], now, got);
    EXPECT_TRUE(got.packets.empty());
    clients[i]->Receive(down.datagrams[0], now, got);
    EXPECT_EQ(got.packets.size(), 1u);
  }
}

// Under load the table answers a handshake without a fresh mac2 with a cookie reply and changes
// nothing; the device keeps the cookie and its next attempt completes the handshake. The cookie is
// bound to the source address: the same initiation from elsewhere gets a cookie reply again.
TEST(PeerTable, UnderLoadACookieFirstThenTheHandshake) {
  const Identity server = *Identity::FromPrivate(crypto::X25519Generate().privateKey);
  const Identity device = *Identity::FromPrivate(crypto::X25519Generate().privateKey);
  const Obfuscation obf = Awg();
  PeerTable table(server, obf);
  table.Add(device.pub);
  table.SetUnderLoad(true);
  Peer client(PeerConfig{device, server.pub, {}, obf, true});
  const std::uint8_t home[6] = {127, 0, 0, 2, 0x30, 0x39}, elsewhere[6] = {127, 0, 0, 3, 0x30, 0x39};
  auto now = Clock::now();

  auto toTable = [&](const Peer::Out& from, ByteSpan source, Peer::Out& out) {
    Peer* who = nullptr;
    for (const auto& d : from.datagrams)
      if (Peer* p = table.Receive(d, now, out, source)) who = p;
    return who;
  };
  auto toClient = [&](const Peer::Out& from) {
    Peer::Out out;
    for (const auto& d : from.datagrams) client.Receive(d, now, out);
    return out;
  };

  Peer::Out first, cookie;
  client.Send(Ip(60, 1), now, first);
  EXPECT_EQ(toTable(first, home, cookie), nullptr);
  ASSERT_EQ(cookie.datagrams.size(), 1u);
  EXPECT_EQ(cookie.datagrams[0].size(), kCookieReplySize);
  EXPECT_EQ(GetLe32(cookie.datagrams[0].data()), obf.h3);
  EXPECT_TRUE(toClient(cookie).datagrams.empty());  // kept, not answered
  EXPECT_EQ(client.Dropped(), 0u);
  EXPECT_EQ(table.Find(device.pub)->HandshakesCompleted(), 0u);

  // The retry carries the cookie's mac2: refused from another address, answered from its own.
  now += kRekeyTimeout;
  Peer::Out retry, again, response;
  client.Tick(now, retry);
  ASSERT_FALSE(retry.datagrams.empty());
  EXPECT_EQ(toTable(retry, elsewhere, again), nullptr);
  ASSERT_EQ(again.datagrams.size(), 1u);
  EXPECT_EQ(again.datagrams[0].size(), kCookieReplySize);
  Peer* who = toTable(retry, home, response);
  ASSERT_EQ(who, table.Find(device.pub));
  ASSERT_EQ(response.datagrams.size(), 1u);
  EXPECT_EQ(response.datagrams[0].size(), obf.s2 + kResponseSize);

  // Data is not a handshake: it flows under load as ever.
  Peer::Out data;
  ASSERT_EQ(toTable(toClient(response), home, data), who);
  ASSERT_EQ(data.packets.size(), 1u);
  EXPECT_EQ(data.packets[0], Ip(60, 1));
  EXPECT_TRUE(who->Established(now));
}

}  // namespace
}  // namespace orvane::wg
