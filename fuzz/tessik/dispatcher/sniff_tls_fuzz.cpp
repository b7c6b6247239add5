// Fuzzes the TLS ClientHello sniffer from raw bytes; a name it returns must be usable as one.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tessik/app/dispatcher/tls_sniffer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = tessik::dispatcher::SniffTLS(std::span<const std::uint8_t>(data, size));
  if (r) {
    for (char c : r->Domain) {
      if (static_cast<unsigned char>(c) <= ' ') std::abort();
    }
    if (!r->Domain.empty() && r->Domain.back() == '.') std::abort();
  }
  return 0;
}
