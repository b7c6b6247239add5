// Fuzzes the SOCKS server handshake. The first byte picks the listener's settings and how the
// rest is cut into reads; the handshake must never take bytes it was not given.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "tessik/proxy/socks/handshake.h"

using namespace tessik::proxy::socks;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::uint8_t mode = data[0];
  std::span<const std::uint8_t> in(data + 1, size - 1);
  HandshakeConfig cfg;
  cfg.authType = (mode & 1) ? tessik::config::SocksAuthType::PASSWORD : tessik::config::SocksAuthType::NO_AUTH;
  cfg.accounts = {{"user", "pass"}};
  cfg.udpEnabled = mode & 2;
  cfg.gatewayAddress = tessik::net::LocalHostIP();
  cfg.gatewayPort = 10808;
  cfg.localAddress = tessik::net::LocalHostIP();
  std::size_t chunk = (mode >> 2) + 1;

  ServerHandshake hs(cfg);
  std::vector<std::uint8_t> pending;
  std::size_t pos = 0;
  while (true) {
    std::size_t take = std::min(chunk, in.size() - pos);
    pending.insert(pending.end(), in.begin() + pos, in.begin() + pos + take);
    pos += take;
    auto step = hs.Feed(pending);
    if (step.consumed > pending.size()) std::abort();
    pending.erase(pending.begin(), pending.begin() + step.consumed);
    if (step.status == ServerHandshake::Status::Failed) {
      if (!step.err) std::abort();
      break;
    }
    if (step.status == ServerHandshake::Status::Done) {
      const auto& r = hs.Request();
      if (!r.Address.IsValid() || (r.Version != 4 && r.Version != 5)) std::abort();
      break;
    }
    if (pos == in.size()) {
      if (!hs.IncompleteError({})) std::abort();
      break;
    }
  }
  return 0;
}
