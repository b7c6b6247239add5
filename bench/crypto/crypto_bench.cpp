// Google Benchmark figures for the post-quantum primitives and BLAKE3 (run from the release build).
#include <benchmark/benchmark.h>

#include "crypto/aead.h"
#include "crypto/blake3.h"
#include "crypto/hkdf.h"
#include "crypto/hmac.h"
#include "crypto/mldsa65.h"
#include "crypto/mlkem768.h"
#include "crypto/x25519.h"

using namespace orvane::crypto;

namespace {

void BM_MlKem768KeyGen(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(MlKem768KeyFromSeed(Bytes(32, 1), Bytes(32, 2)));
}
BENCHMARK(BM_MlKem768KeyGen);

void BM_MlKem768Encaps(benchmark::State& state) {
  const auto kp = *MlKem768KeyFromSeed(Bytes(32, 1), Bytes(32, 2));
  for (auto _ : state) benchmark::DoNotOptimize(MlKem768Encapsulate(kp.publicKey));
}
BENCHMARK(BM_MlKem768Encaps);

void BM_MlKem768Decaps(benchmark::State& state) {
  const auto kp = *MlKem768KeyFromSeed(Bytes(32, 1), Bytes(32, 2));
  const auto enc = *MlKem768Encapsulate(kp.publicKey);
  for (auto _ : state) benchmark::DoNotOptimize(MlKem768Decapsulate(kp.secretKey, enc.ciphertext));
}
BENCHMARK(BM_MlKem768Decaps);

// What a client pays per handshake: a fresh key share, then decapsulating the server's answer.
void BM_MlKem768KeyGenPlusDecaps(benchmark::State& state) {
  const auto server = *MlKem768KeyFromSeed(Bytes(32, 3), Bytes(32, 4));
  const auto enc = *MlKem768Encapsulate(server.publicKey);
  for (auto _ : state) {
    const MlKemKeyPair kp = MlKem768GenerateKey();
    benchmark::DoNotOptimize(MlKem768Decapsulate(server.secretKey, enc.ciphertext));
    benchmark::DoNotOptimize(kp.publicKey.data());
  }
}
BENCHMARK(BM_MlKem768KeyGenPlusDecaps);

// A TLS key share's X25519 half: a fresh key pair, then the shared secret with the peer's share.
void BM_X25519Generate(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(X25519Generate());
}
BENCHMARK(BM_X25519Generate);

// From the key pair (what a key share holds), and from the private key alone (libcrypto computes
// the public half first).
void BM_X25519Derive(benchmark::State& state) {
  const auto mine = X25519Generate();
  const auto peer = X25519Generate();
  for (auto _ : state) benchmark::DoNotOptimize(X25519Derive(mine, peer.publicKey));
}
BENCHMARK(BM_X25519Derive);

void BM_X25519DeriveFromPrivate(benchmark::State& state) {
  const auto mine = X25519Generate();
  const auto peer = X25519Generate();
  for (auto _ : state) benchmark::DoNotOptimize(X25519Derive(mine.privateKey, peer.publicKey));
}
BENCHMARK(BM_X25519DeriveFromPrivate);

// One HKDF-Expand of a 32-byte secret: what each step of a TLS 1.3 key schedule costs (a
// handshake takes about twenty), and one HMAC.
void BM_HkdfExpandSha256(benchmark::State& state) {
  const Bytes prk(32, 5), info(24, 6);
  for (auto _ : state) benchmark::DoNotOptimize(HkdfExpand(HashAlg::kSha256, prk, info, 32));
}
BENCHMARK(BM_HkdfExpandSha256);

void BM_HmacSha256(benchmark::State& state) {
  const Bytes key(32, 5), data(64, 6);
  for (auto _ : state) benchmark::DoNotOptimize(Hmac(HashAlg::kSha256, key, data));
}
BENCHMARK(BM_HmacSha256);

void BM_MlDsa65Verify(benchmark::State& state) {
  const auto kp = *MlDsa65KeyFromSeed(Bytes(32, 9));
  const Bytes msg(64, 0x33);
  const auto sig = *MlDsa65SignWithRnd(kp.secretKey, msg, {}, Bytes(32, 0));
  for (auto _ : state) benchmark::DoNotOptimize(MlDsa65Verify(kp.publicKey, msg, sig));
}
BENCHMARK(BM_MlDsa65Verify);

void BM_MlDsa65Sign(benchmark::State& state) {
  const auto kp = *MlDsa65KeyFromSeed(Bytes(32, 9));
  const Bytes msg(64, 0x33);
  for (auto _ : state) benchmark::DoNotOptimize(MlDsa65Sign(kp.secretKey, msg));
}
BENCHMARK(BM_MlDsa65Sign);

void BM_Blake3(benchmark::State& state) {
  const Bytes input(static_cast<std::size_t>(state.range(0)), 0xab);
  for (auto _ : state) benchmark::DoNotOptimize(Blake3Hash(input));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Blake3)->Arg(64)->Arg(16 << 10)->Arg(1 << 20);

// The XUDP global ID: an 8-byte keyed hash of a short address text.
void BM_Blake3Keyed8(benchmark::State& state) {
  const Bytes key(32, 7);
  const auto text = AsBytes("udp:127.0.0.1:53000");
  for (auto _ : state) benchmark::DoNotOptimize(Blake3Keyed(key, text, 8));
}
BENCHMARK(BM_Blake3Keyed8);

void BM_Aes128GcmSeal16K(benchmark::State& state) {
  auto aead = *Aead::Create(AeadAlg::kAes128Gcm, Bytes(16, 1));
  const Bytes nonce(12, 0), pt(16384, 0x55);
  Bytes out(pt.size() + kAeadTagSize);
  for (auto _ : state) benchmark::DoNotOptimize(aead.Seal(nonce, {}, pt, out));
  state.SetBytesProcessed(state.iterations() * 16384);
}
BENCHMARK(BM_Aes128GcmSeal16K);

}  // namespace

BENCHMARK_MAIN();
