// Fuzzes the tunnel server's first look at a connection: gathering the ClientHello from TLS
// records and opening its authenticator. Seeds hold a hello that opens under the key below at
// the time below, so inputs near it reach every check.
#include <cstdint>
#include <vector>

#include "reality_server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const devstack::RealityServerOptions options = [] {
    devstack::RealityServerOptions o;
    for (int i = 0; i < 32; ++i) o.privateKey[i] = static_cast<std::uint8_t>(0x21 + i);
    o.shortIds = {{0xa1, 0xb2, 0xc3, 0xd4, 0, 0, 0, 0}};
    return o;
  }();
  std::vector<std::uint8_t> raw(data, data + size), msg;
  bool need = false;
  if (devstack::ParseFirstFlight(raw, msg, need)) devstack::CheckRealityHello(msg.data(), msg.size(), options, 1797400000);
  return 0;
}
