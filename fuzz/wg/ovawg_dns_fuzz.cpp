// The helper's DNS answer parse on any bytes (the answer comes from inside the tunnel).
#include <cstdint>

#include "dns.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)ovawg::DnsAnswer(orvane::wg::ByteSpan(data, size), size >= 2 ? std::uint16_t(data[0] << 8 | data[1]) : 0);
  return 0;
}
