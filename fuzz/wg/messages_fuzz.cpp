// Any datagram through the receive path of both sides, plain and obfuscated. Whatever arrives, a
// handshake in flight stays usable and transport keys keep their window: the genuine response and
// the genuine data packet made before the input still open afterwards.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "wg/keypair.h"
#include "wg/noise.h"

using namespace orvane::wg;

namespace {

Key32 Fixed(std::uint8_t b) {
  Key32 k;
  k.fill(b);
  return k;
}

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
  }
}

// What every input meets, made once per obfuscation setting: a handshake in flight (copied per
// input), its genuine response, and a data packet sealed under the keys it leads to.
struct World {
  Identity ini = *Identity::FromPrivate(Fixed(1));
  Identity rsp = *Identity::FromPrivate(Fixed(2));
  InitiatorHandshake hs{ini, rsp.pub, {}};
  Response resp;
  Bytes genuine;
  TransportKeys clientKeys;
  std::array<std::uint8_t, kInitiationSize> sent{};
  explicit World(const Obfuscation& o) {
    auto init = *hs.Create(7, Tai64nFromUnix(1, 0), Fixed(3));
    auto in = *ConsumeInitiation(rsp, init);
    auto answer = *Respond(in, {}, 9, Fixed(4));
    resp = answer.first;
    Keypair server(answer.second, Clock::time_point{});
    genuine = *server.Seal(Bytes{1, 2, 3}, o.h4);
    sent = EncodeInitiation(init, o.h1);
    InitiatorHandshake spent = hs;
    clientKeys = *spent.Consume(resp);
  }
};

void Feed(ByteSpan d, const Obfuscation& o, const World& w) {
  const Identity& rsp = w.rsp;
  const Response& resp = w.resp;
  const Bytes& genuine = w.genuine;
  const auto now = Clock::time_point{};
  InitiatorHandshake hs = w.hs;
  MacStamper stamper(rsp.pub);
  auto sent = w.sent;
  stamper.Stamp(sent, now);
  CookieChecker checker(rsp.pub);
  bool touched = false;

  auto f = Classify(d, o);
  if (!f) return;
  switch (f->kind) {
    case Kind::kInitiation: {
      auto m = DecodeInitiation(f->msg);
      Require(m.has_value(), "classified initiation does not decode");
      if (CheckMac1(f->msg, rsp.pub)) (void)ConsumeInitiation(rsp, *m);
      (void)checker.CheckMac2(f->msg, d.first(std::min<std::size_t>(d.size(), 6)), now);
      break;
    }
    case Kind::kResponse: {
      auto m = DecodeResponse(f->msg);
      Require(m.has_value(), "classified response does not decode");
      const bool isGenuine = m->ephemeral == resp.ephemeral && m->encNothing == resp.encNothing &&
                             m->receiver == resp.receiver;
      if (!isGenuine) Require(!hs.Consume(*m), "a forged response completed the handshake");
      touched = !isGenuine;
      break;
    }
    case Kind::kCookieReply: {
      auto m = DecodeCookieReply(f->msg);
      Require(m.has_value(), "classified cookie reply does not decode");
      (void)stamper.ConsumeCookieReply(*m, now);
      break;
    }
    case Kind::kTransport: {
      auto h = DecodeTransportHeader(f->msg);
      Require(h.has_value(), "classified data does not decode");
      Keypair client(w.clientKeys, now);
      const bool same = Bytes(f->msg.begin(), f->msg.end()) == genuine;
      if (!same) Require(!client.Open(*h, f->msg), "a forged data packet opened");
      Require(client.Open(*DecodeTransportHeader(genuine), genuine).has_value(),
              "a refused packet cost the genuine one its counter");
      return;
    }
  }
  if (touched) Require(hs.Consume(resp).has_value(), "the genuine response no longer completes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Obfuscation plain;
  static const Obfuscation awg = [] {
    Obfuscation o;
    o.jc = 4, o.jmin = 40, o.jmax = 70, o.s1 = 52, o.s2 = 87;
    o.h1 = 1127571208, o.h2 = 2042817406, o.h3 = 381941734, o.h4 = 3495027563;
    return o;
  }();
  static const World plainWorld(plain), awgWorld(awg);
  const ByteSpan d(data, size);
  Feed(d, plain, plainWorld);
  Feed(d, awg, awgWorld);
  return 0;
}
