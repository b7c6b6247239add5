// Fuzzes the SOCKS5 UDP header decoder; whatever decodes must encode back to a datagram that
// decodes to the same destination and payload.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tessik/proxy/socks/udp_packet.h"

using namespace tessik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > static_cast<std::size_t>(buf::kSize)) return 0;
  auto b = buf::Buffer::FromBytes(std::span<const std::uint8_t>(data, size));
  auto h = proxy::socks::DecodeUDPPacket(b);
  if (!h) {
    if (b.Len() != static_cast<std::int32_t>(size)) std::abort();
    return 0;
  }
  auto again = proxy::socks::EncodeUDPPacket(*h, b.Bytes());
  if (!again) return 0;
  auto back = proxy::socks::DecodeUDPPacket(*again);
  if (!back || !(back->Destination() == h->Destination()) || again->String() != b.String()) std::abort();
  return 0;
}
