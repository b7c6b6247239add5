// ML-DSA-65 verification on malformed keys, signatures and contexts.
// First byte even: the rest is raw pk || sig || ctxLen || ctx || message, cut wherever the input ends,
// so wrong lengths are exercised. First byte odd: the rest is a list of (offset lo, offset hi, xor)
// patches to a valid signature; since encodings are canonical, any changed signature that still
// verifies is a forgery and stops the run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "crypto/mldsa65.h"

using namespace orvane::crypto;

namespace {
struct Valid {
  MlDsaKeyPair kp;
  Bytes msg;
  Bytes ctx;
  Bytes sig;
};

const Valid& valid() {
  static const Valid* v = [] {
    auto* out =
        new Valid{std::move(*MlDsa65KeyFromSeed(Bytes(32, 0x5a))), Bytes(100, 0x42), Bytes(4, 0x17), {}};
    out->sig = *MlDsa65SignWithRnd(out->kp.secretKey, out->msg, out->ctx, Bytes(32, 0));
    return out;
  }();
  return *v;
}

ByteSpan take(ByteSpan& in, std::size_t n) {
  const ByteSpan head = in.first(std::min(n, in.size()));
  in = in.subspan(head.size());
  return head;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  ByteSpan in(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    const ByteSpan pk = take(in, kMlDsa65PublicKeySize);
    const ByteSpan sig = take(in, kMlDsa65SignatureSize);
    const ByteSpan ctxLen = take(in, 1);
    const ByteSpan ctx = take(in, ctxLen.empty() ? 0 : ctxLen[0]);
    (void)MlDsa65Verify(pk, in, sig, ctx);
    return 0;
  }
  const Valid& v = valid();
  Bytes sig = v.sig;
  while (in.size() >= 3) {
    const ByteSpan p = take(in, 3);
    sig[(p[0] | (p[1] << 8)) % sig.size()] ^= p[2];
  }
  const bool ok = MlDsa65Verify(v.kp.publicKey, v.msg, sig, v.ctx);
  if (ok != (sig == v.sig)) {
    std::fprintf(stderr, "ML-DSA-65 verify gave %d for a %s signature\n", ok,
                 sig == v.sig ? "valid" : "changed");
    std::abort();
  }
  return 0;
}
