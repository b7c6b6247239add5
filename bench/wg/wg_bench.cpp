// The tunnel's own cost, without sockets or a TCP/IP stack: IP packets through a client peer
// and a server peer (seal, frame, classify, open, replay window), the handshake, BLAKE2s.
#include <benchmark/benchmark.h>

#include "crypto/x25519.h"
#include "wg/peer.h"

using namespace orvane::wg;

namespace {

Identity NewIdentity() { return *Identity::FromPrivate(orvane::crypto::X25519Generate().privateKey); }

Obfuscation Awg() {
  Obfuscation o;
  o.jc = 4, o.jmin = 40, o.jmax = 70, o.s1 = 52, o.s2 = 87;
  o.h1 = 1127571208, o.h2 = 2042817406, o.h3 = 381941734, o.h4 = 3495027563;
  return o;
}

// Client → server, one IP packet of range(0) bytes per iteration; cpu_s_per_GiB counts both sides.
void BM_DataThroughTwoPeers(benchmark::State& state) {
  const Identity c = NewIdentity(), s = NewIdentity();
  Peer client(PeerConfig{c, s.pub, {}, Awg(), true});
  Peer server(PeerConfig{s, c.pub, {}, Awg(), false});
  auto now = Clock::now();
  Bytes packet(std::size_t(state.range(0)), 0x5a);
  packet[0] = 0x45;
  packet[2] = std::uint8_t(packet.size() >> 8), packet[3] = std::uint8_t(packet.size());
  Peer::Out a, b;
  client.Send(packet, now, a);
  for (auto& d : a.datagrams) server.Receive(d, now, b);
  a = {};
  for (auto& d : b.datagrams) client.Receive(d, now, a);
  b = {};
  for (auto& d : a.datagrams) server.Receive(d, now, b);
  if (b.packets.size() != 1) state.SkipWithError("no session");
  for (auto _ : state) {
    a.datagrams.clear();
    b.packets.clear();
    client.Send(packet, now, a);
    server.Receive(a.datagrams[0], now, b);
    benchmark::DoNotOptimize(b.packets.data());
  }
  const double bytes = double(state.iterations()) * double(packet.size());
  state.SetBytesProcessed(std::int64_t(bytes));
  state.counters["cpu_s_per_GiB"] =
      benchmark::Counter(bytes / double(1ull << 30), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DataThroughTwoPeers)->Arg(64)->Arg(1420);

// One full handshake: initiation, its check and answer, the response's check and the keys.
void BM_Handshake(benchmark::State& state) {
  const Identity c = NewIdentity(), s = NewIdentity();
  for (auto _ : state) {
    InitiatorHandshake hs(c, s.pub, {});
    auto m = hs.Create(1, Tai64nNow());
    auto in = ConsumeInitiation(s, *m);
    auto r = Respond(*in, {}, 2);
    benchmark::DoNotOptimize(hs.Consume(r->first));
  }
}
BENCHMARK(BM_Handshake);

void BM_Blake2s(benchmark::State& state) {
  const Bytes data(std::size_t(state.range(0)), 7);
  for (auto _ : state) benchmark::DoNotOptimize(Hash(data));
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Blake2s)->Arg(64)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
