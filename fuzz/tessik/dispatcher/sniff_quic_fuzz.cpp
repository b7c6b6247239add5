// Fuzzes the QUIC Initial sniffer from raw datagram bytes. Mutations rarely survive the AEAD, so
// the header, length and frame checks before it carry most of the coverage.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tessik/app/dispatcher/quic_sniffer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = tessik::dispatcher::SniffQUIC(std::span<const std::uint8_t>(data, size));
  if (r) {
    for (char c : r->Domain) {
      if (static_cast<unsigned char>(c) <= ' ') std::abort();
    }
  }
  return 0;
}
