// Only lwIP's socket calls here (on Windows with lwIP's own socket types, so no host socket
// header may come in).
#include "resolve.h"

#include <cstring>

#include "config.h"
#include "dns.h"
#include "crypto/random.h"

extern "C" {
#include "lwip/def.h"
#include "lwip/sockets.h"
}

namespace ovawg {

std::optional<std::uint32_t> Resolve(const std::string& name) {
  if (auto literal = ParseIpv4(name)) return literal;
  std::uint16_t id = 0;
  if (!orvane::crypto::RandomBytes({reinterpret_cast<std::uint8_t*>(&id), sizeof id})) return std::nullopt;
  auto query = DnsQuery(name, id);
  if (!query) return std::nullopt;
  const int s = lwip_socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return std::nullopt;
  timeval wait{1, 500000};
  lwip_setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = lwip_htonl(kTunnelResolver);
  to.sin_port = lwip_htons(53);
  std::optional<std::uint32_t> found;
  std::uint8_t buf[1500];
  // The first query may wait for the tunnel's handshake, which a server under load makes one
  // retry (5 s) longer: tries over 12 s.
  for (int attempt = 0; attempt < 8 && !found; ++attempt) {
    lwip_sendto(s, query->data(), query->size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    for (;;) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      const ssize_t n = lwip_recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 0) break;
      if (from.sin_addr.s_addr != to.sin_addr.s_addr || from.sin_port != to.sin_port) continue;
      found = DnsAnswer(orvane::wg::ByteSpan(buf, std::size_t(n)), id);
      break;
    }
  }
  lwip_close(s);
  return found;
}

}  // namespace ovawg
