// Fuzzes the SOCKS5 client handshake with any server bytes. The first byte picks CONNECT or UDP
// ASSOCIATE, with or without an account, and how the rest is cut into reads; the handshake must
// never take bytes it was not given, and a UDP handshake that ends well names its relay.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "tessik/proxy/socks/client_handshake.h"

using namespace tessik;
using namespace tessik::proxy::socks;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::uint8_t mode = data[0];
  std::span<const std::uint8_t> in(data + 1, size - 1);
  protocol::RequestHeader request;
  request.Version = 5;
  request.Command = (mode & 1) ? protocol::RequestCommand::UDP : protocol::RequestCommand::TCP;
  request.Address = net::Address::Domain("example.test");
  request.Port = 443;
  if (mode & 2) {
    auto user = std::make_shared<protocol::MemoryUser>();
    user->account = std::make_shared<Account>("user", "pass");
    request.User = user;
  }
  std::size_t chunk = (mode >> 2) + 1;

  auto made = ClientHandshake::New(request);
  if (!made.Ok()) std::abort();
  ClientHandshake& hs = *made;
  std::vector<std::uint8_t> pending;
  std::size_t pos = 0;
  while (true) {
    std::size_t take = std::min(chunk, in.size() - pos);
    pending.insert(pending.end(), in.begin() + pos, in.begin() + pos + take);
    pos += take;
    auto step = hs.Feed(pending);
    if (step.consumed > pending.size()) std::abort();
    pending.erase(pending.begin(), pending.begin() + step.consumed);
    if (step.status == ClientHandshake::Status::Failed) {
      if (!step.err) std::abort();
      break;
    }
    if (step.status == ClientHandshake::Status::Done) {
      if ((mode & 1) != hs.UDPRelay().has_value()) std::abort();
      break;
    }
    if (pos == in.size() && step.consumed == 0) break;
  }
  return 0;
}
