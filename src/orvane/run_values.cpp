// The run's token and update marker.
#include "orvane/run_values.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace orvane {

std::string token;
std::string updMarker;

std::string makeToken() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // Without randomness any token would be guessable; the bridge must not open.
    std::fprintf(stderr, "no random source\n");
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace orvane
