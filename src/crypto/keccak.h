// Keccak sponge of our own (FIPS 202): SHA3-256/512 and SHAKE128/256 whose output can be squeezed in
// steps, which libcrypto 3.0 cannot do and ML-KEM / ML-DSA sampling needs.
//
//   auto d = Sha3_256(data);  auto d = Sha3_512(data);
//   Shake s = Shake::Shake128();  s.Absorb(a); s.Absorb(b);   // absorb any number of pieces
//   s.Squeeze(out1); s.Squeeze(out2);                          // then squeeze any number of pieces
//   Bytes x = Shake256(data, 64);                             // one-shot
//
// Absorbing after the first Squeeze is a programming error and aborts.
#pragma once

#include "crypto/bytes.h"

namespace orvane::crypto {

class Shake {
 public:
  static Shake Shake128() { return Shake(168, 0x1f); }
  static Shake Shake256() { return Shake(136, 0x1f); }
  // Fixed-output SHA-3 sponges share the machinery with a different domain byte.
  static Shake Sha3(std::size_t rate) { return Shake(rate, 0x06); }

  void Absorb(ByteSpan data);
  void Squeeze(std::span<std::uint8_t> out);
  ~Shake();

 private:
  Shake(std::size_t rate, std::uint8_t domain) : rate_(rate), domain_(domain) {}
  void pad();

  std::uint64_t state_[25] = {};
  std::size_t rate_;
  std::size_t pos_ = 0;
  std::uint8_t domain_;
  bool squeezing_ = false;
};

std::array<std::uint8_t, 32> Sha3_256(ByteSpan data);
std::array<std::uint8_t, 64> Sha3_512(ByteSpan data);
Bytes Shake128(ByteSpan data, std::size_t outLen);
Bytes Shake256(ByteSpan data, std::size_t outLen);

namespace detail {
void KeccakF1600(std::uint64_t state[25]);
}

}  // namespace orvane::crypto
