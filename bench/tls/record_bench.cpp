// Record-layer throughput per cipher suite: sealing and opening full 16 KiB records.
#include <benchmark/benchmark.h>

#include "tls/record.h"

namespace {

using namespace orvane::tls;

const std::uint16_t kSuites[] = {suite::kAes128GcmSha256, suite::kAes256GcmSha384, suite::kChaCha20Poly1305Sha256};

void BM_Seal(benchmark::State& state) {
  const CipherSuiteInfo& s = *FindCipherSuite(kSuites[state.range(0)]);
  Bytes secret(orvane::crypto::DigestSize(s.hash), 7);
  RecordLayer rl;
  rl.SetWriteProtection(s, secret);
  Bytes plain(kMaxPlaintext, 0xab), out;
  out.reserve(kMaxPlaintext + 64);
  for (auto _ : state) {
    out.clear();
    rl.Write(ContentType::kApplicationData, plain, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kMaxPlaintext);
  state.SetLabel(s.name);
}

void BM_Open(benchmark::State& state) {
  const CipherSuiteInfo& s = *FindCipherSuite(kSuites[state.range(0)]);
  Bytes secret(orvane::crypto::DigestSize(s.hash), 7);
  RecordLayer writer;
  writer.SetWriteProtection(s, secret);
  Bytes plain(kMaxPlaintext, 0xab);
  // Records are sealed in batches ahead of time so the loop measures opening only.
  constexpr int kBatch = 64;
  Bytes wire;
  for (int i = 0; i < kBatch; ++i) writer.Write(ContentType::kApplicationData, plain, wire);
  std::size_t recordSize = wire.size() / kBatch;
  std::unique_ptr<RecordLayer> reader;
  int n = kBatch;
  for (auto _ : state) {
    if (n == kBatch) {
      state.PauseTiming();
      reader = std::make_unique<RecordLayer>();
      reader->SetReadProtection(s, secret);
      n = 0;
      state.ResumeTiming();
    }
    auto r = reader->Read(ByteSpan(wire).subspan(n++ * recordSize, recordSize));
    if (!r || !*r) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kMaxPlaintext);
  state.SetLabel(s.name);
}

BENCHMARK(BM_Seal)->DenseRange(0, 2);
BENCHMARK(BM_Open)->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();
