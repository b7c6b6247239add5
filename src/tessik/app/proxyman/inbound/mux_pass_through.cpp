// The multiplexing pass-through dispatcher of the inbound workers.
#include "tessik/app/proxyman/inbound/always_on.h"
#include "tessik/proxy/mux_marker.h"

namespace tessik::proxyman::inbound {

namespace asio = boost::asio;

namespace {

bool isMuxMarker(const net::Destination& d) {
  return d.address.IsDomain() && d.address.Domain() == proxy::kMuxMarkerDomain;
}

class MuxPassThrough final : public features::routing::Dispatcher {
 public:
  Error Start() override { return {}; }
  Error Close() override { return {}; }

  asio::awaitable<Result<buf::Link>> Dispatch(session::Context ctx, net::Destination dest) override {
    if (isMuxMarker(dest)) co_return Error::New("multiplexing is not supported");
    co_return co_await dispatcher->Dispatch(std::move(ctx), std::move(dest));
  }
  asio::awaitable<Error> DispatchLink(session::Context ctx, net::Destination dest, buf::Link link) override {
    if (isMuxMarker(dest)) co_return Error::New("multiplexing is not supported");
    co_return co_await dispatcher->DispatchLink(std::move(ctx), std::move(dest), std::move(link));
  }

  std::shared_ptr<features::routing::Dispatcher> dispatcher;
};

}  // namespace

std::shared_ptr<features::routing::Dispatcher> NewMuxPassThrough(core::Instance& instance, Error& err) {
  auto d = std::make_shared<MuxPassThrough>();
  std::weak_ptr<MuxPassThrough> weak = d;
  err = instance.RequireFeatures<features::routing::Dispatcher>(
      [weak](std::shared_ptr<features::routing::Dispatcher> real) {
        if (auto self = weak.lock()) self->dispatcher = std::move(real);
      });
  return d;
}

}  // namespace tessik::proxyman::inbound
