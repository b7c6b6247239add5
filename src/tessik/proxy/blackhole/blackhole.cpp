// Block exit (see blackhole.h).
#include "tessik/proxy/blackhole/blackhole.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tessik/proxy/blackhole/response.h"
#include "tessik/transport/pipe/pipe.h"

namespace tessik::proxy::blackhole {

namespace asio = boost::asio;

// Ends a session without contacting any destination, so the dialer goes unused. The 403 text is
// written only when the configuration asks for it and the link has a writer; a pipe writer is then
// interrupted to cut the link. Register ties the handler to its configuration type.
asio::awaitable<Error> Handler::Process(session::Context ctx, buf::Link link, std::shared_ptr<internet::Dialer>) {
  if (ctx.outbounds && !ctx.outbounds->empty()) ctx.outbounds->back().Name = "blackhole";
  std::size_t written = 0;
  if (config_.response == config::BlackholeConfig::Response::Http && link.writer) {
    auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(kHTTPResponse.data()),
                                               kHTTPResponse.size());
    // An empty Error tests as false, so written becomes 97 only after a successful write;
    // otherwise it stays 0 and the pause is skipped.
    if (!co_await link.writer->WriteMultiBuffer(buf::MultiBuffer(buf::Buffer::FromBytes(bytes)))) {
      written = kHTTPResponse.size();
    }
  }
  if (written > 0) {
    // Give the response time to reach the client before the link is cut.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(1));
    // A wait that fails reports through ec instead of throwing past the interrupt below.
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // The cast gives null for a missing writer or one of another type, and neither is interrupted.
  if (auto* w = dynamic_cast<pipe::Writer*>(link.writer.get())) w->Interrupt();
  co_return Error();
}

Error Register(core::Registry& registry) {
  return registry.Register<config::BlackholeConfig>(
      [](const core::CreateContext&, const config::BlackholeConfig& cfg) -> Result<std::shared_ptr<proxy::Object>> {
        return std::shared_ptr<proxy::Object>(std::make_shared<Handler>(cfg));
      });
}

}  // namespace tessik::proxy::blackhole
