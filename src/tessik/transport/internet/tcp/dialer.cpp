// The TCP transport's dial: a system socket, then the security layer named by the settings.
#include "tessik/common/log/logging.h"
#include "tessik/transport/internet/tcp/tcp.h"

namespace tessik::internet::tcp {

// Dials the destination through DialSystem and returns the plain connection when no security type
// is set; otherwise the registered client for that type takes the connection over and its result
// is returned.
boost::asio::awaitable<ConnResult> Dial(session::Context ctx, net::Destination dest,
                                        std::shared_ptr<const MemoryStreamConfig> settings) {
  log::LogInfo(&ctx, "transport/internet/tcp", Error(), "dialing TCP to ", dest.String());
  // Points into settings, which this coroutine's own shared_ptr keeps alive across the waits.
  const config::SocketConfig* so = settings->SocketSettings ? &*settings->SocketSettings : nullptr;
  ConnResult conn = co_await DialSystem(ctx, dest, so);
  if (!conn.Ok() || settings->SecurityType.empty()) co_return conn;
  SecurityClient client = FindSecurityClient(settings->SecurityType);
  if (!client) {
    (*conn)->Close();
    co_return Error::New("security ", settings->SecurityType, " is not registered");
  }
  co_return co_await client(std::move(ctx), std::move(*conn), *settings, std::move(dest));
}

}  // namespace tessik::internet::tcp
