// Creating an inbound handler from its configuration, and its workers' start and close.
#include "tessik/app/proxyman/inbound/always_on.h"

#include "tessik/common/log/logging.h"
#include "tessik/features/policy/policy.h"
#include "tessik/features/stats/stats.h"

namespace tessik::proxyman::inbound {

namespace {

std::shared_ptr<stats::Counter> counterFor(core::Instance& inst, const std::string& name) {
  auto sm = inst.GetFeature<features::stats::Manager>();
  if (!sm) return nullptr;
  auto c = stats::GetOrRegisterCounter(sm->Get(), name);
  return c.Ok() ? *c : nullptr;
}

bool serves(const std::vector<net::Network>& list, net::Network n) {
  return std::find(list.begin(), list.end(), n) != list.end();
}

}  // namespace

Result<std::shared_ptr<AlwaysOnInboundHandler>> AlwaysOnInboundHandler::New(core::Instance& inst,
                                                                           const config::InboundHandlerConfig& config) {
  std::shared_ptr<AlwaysOnInboundHandler> h(new AlwaysOnInboundHandler());
  h->tag_ = config.Tag;
  h->receiverConfig_ = config.ReceiverSettings;
  h->proxyConfig_ = config.proxySettings;
  const auto& rc = h->receiverConfig_;

  auto in = std::make_shared<session::Inbound>();
  in->Tag = h->tag_;
  session::Context ctx = session::Context{}.WithInbound(in);
  if (rc.SniffingSettings) ctx = ctx.WithContent(NewContent(rc.SniffingSettings));

  auto obj = inst.CreateObject(core::CreateContext{&inst, ctx, nullptr}, h->proxyConfig_);
  if (!obj.Ok()) return obj.error();
  h->proxy_ = std::dynamic_pointer_cast<proxy::Inbound>(*obj);
  if (!h->proxy_) return Error::New("not an inbound proxy.");

  Error err;
  auto mux = NewMuxPassThrough(inst, err);
  if (err) return err;

  std::shared_ptr<stats::Counter> up, down;
  if (!h->tag_.empty()) {
    auto pm = inst.GetFeature<features::policy::Manager>();
    auto sys = pm ? pm->ForSystem() : tessik::policy::System{};
    if (sys.stats.InboundUplink) up = counterFor(inst, "inbound>>>" + h->tag_ + ">>>traffic>>>uplink");
    if (sys.stats.InboundDownlink) down = counterFor(inst, "inbound>>>" + h->tag_ + ">>>traffic>>>downlink");
  }

  net::Address address = rc.Listen && rc.Listen->IsValid() ? rc.Listen->address : net::AnyIP();
  auto stream = internet::ToMemoryStreamConfig(rc.StreamSettings ? &*rc.StreamSettings : nullptr);
  if (!stream.Ok()) return Error::New("failed to parse stream config").Base(stream.error()).AtWarning();
  if (rc.ReceiveOriginalDestination) return Error::New("original destination reception is not supported");
  if (!rc.PortList) return Error::New("listening on a UNIX socket is not supported");

  auto networks = h->proxy_->Network();
  for (const auto& range : *rc.PortList) {
    for (std::uint32_t port = range.From; port <= range.To; ++port) {
      WorkerSettings ws;
      ws.address = address;
      ws.port = static_cast<net::Port>(port);
      ws.proxy = h->proxy_;
      ws.stream = *stream;
      ws.tag = h->tag_;
      ws.dispatcher = mux;
      ws.sniffingConfig = rc.SniffingSettings;
      ws.uplinkCounter = up;
      ws.downlinkCounter = down;
      ws.ctx = session::Context{};
      ws.cone = inst.Cone();
      std::shared_ptr<Worker> stream;
      if (serves(networks, net::Network::TCP)) {
        log::LogDebug(nullptr, "app/proxyman/inbound", Error(), "creating stream worker on ", address.String(), ":",
                      port);
        stream = NewTcpWorker(ws);
        h->workers_.push_back(stream);
      }
      if (serves(networks, net::Network::UDP)) {
        if (port == 0) ws.samePortAs = stream;
        h->workers_.push_back(NewUdpWorker(ws));
      }
    }
  }
  return h;
}

Error AlwaysOnInboundHandler::Start() {
  for (const auto& w : workers_)
    if (auto err = w->Start()) return err;
  return {};
}

Error AlwaysOnInboundHandler::Close() {
  std::vector<Error> errs;
  for (const auto& w : workers_) errs.push_back(w->Close());
  Error all = Error::Multi(std::move(errs));
  if (all) return Error::New("failed to close all resources").Base(all);
  return {};
}

std::vector<net::Port> AlwaysOnInboundHandler::Ports() const {
  std::vector<net::Port> out;
  for (const auto& w : workers_) out.push_back(w->Port());
  return out;
}

std::vector<net::Destination> AlwaysOnInboundHandler::Addrs() const {
  std::vector<net::Destination> out;
  net::Address address =
      receiverConfig_.Listen && receiverConfig_.Listen->IsValid() ? receiverConfig_.Listen->address : net::AnyIP();
  for (const auto& w : workers_) out.push_back(net::Destination{address, w->Port(), w->Network()});
  return out;
}

}  // namespace tessik::proxyman::inbound
