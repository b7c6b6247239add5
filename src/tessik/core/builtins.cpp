// The core's built-in protocols, one registration per line: each protocol module exposes a
// Register function for its settings record.
#include "tessik/common/errors/panic.h"
#include "tessik/core/registry.h"
#include "tessik/proxy/blackhole/blackhole.h"
#include "tessik/proxy/freedom/freedom.h"
#include "tessik/proxy/http/server.h"
#include "tessik/proxy/socks/client.h"
#include "tessik/proxy/socks/server.h"
#include "tessik/proxy/vless/outbound.h"
#include "tessik/transport/internet/reality/reality.h"

namespace tessik::core {

namespace {
void must(Error err) {
  if (err) errors::Panic(err.String());
}
}  // namespace

void RegisterBuiltins(Registry& registry) {
  must(proxy::socks::Register(registry));
  must(proxy::socks::RegisterClient(registry));
  must(proxy::http::Register(registry));
  must(proxy::freedom::Register(registry));
  must(proxy::blackhole::Register(registry));
  must(proxy::vless::Register(registry));
  internet::reality::RegisterClient();
}

}  // namespace tessik::core
