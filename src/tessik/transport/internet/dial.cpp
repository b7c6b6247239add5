// Transport registries, Dial, DialSystem and ListenTCP.
#include "tessik/transport/internet/dial.h"

#include <map>
#include <mutex>

#include "tessik/common/log/logging.h"
#include "tessik/transport/internet/system_dialer.h"
#include "tessik/transport/internet/tcp/tcp.h"

namespace tessik::internet {

namespace asio = boost::asio;

namespace {

struct Registries {
  std::mutex mu;
  std::map<std::string, DialFunc> dialers;
  std::map<std::string, SecurityClient> security;
};

Registries& registries() {
  static Registries* r = [] {
    auto* r = new Registries();
    r->dialers["tcp"] = tcp::Dial;
    r->dialers["udp"] = [](session::Context ctx, net::Destination dest,
                           std::shared_ptr<const MemoryStreamConfig> settings) -> asio::awaitable<ConnResult> {
      // A coroutine, so the settings outlive the dial that reads them.
      const config::SocketConfig* so = settings && settings->SocketSettings ? &*settings->SocketSettings : nullptr;
      co_return co_await DialSystem(std::move(ctx), std::move(dest), so);
    };
    return r;
  }();
  return *r;
}

DialFunc findDialer(const std::string& name) {
  auto& r = registries();
  std::lock_guard lock(r.mu);
  auto it = r.dialers.find(name);
  return it == r.dialers.end() ? DialFunc() : it->second;
}

}  // namespace

Error RegisterTransportDialer(const std::string& name, DialFunc dial) {
  auto& r = registries();
  std::lock_guard lock(r.mu);
  if (r.dialers.count(name)) return Error::New(name, " dialer already registered");
  r.dialers[name] = std::move(dial);
  return {};
}

Error RegisterSecurityClient(const std::string& type, SecurityClient client) {
  auto& r = registries();
  std::lock_guard lock(r.mu);
  if (r.security.count(type)) return Error::New("security ", type, " is already registered");
  r.security[type] = std::move(client);
  return {};
}

SecurityClient FindSecurityClient(const std::string& type) {
  auto& r = registries();
  std::lock_guard lock(r.mu);
  auto it = r.security.find(type);
  return it == r.security.end() ? SecurityClient() : it->second;
}

asio::awaitable<ConnResult> Dial(session::Context ctx, net::Destination dest,
                                 std::shared_ptr<const MemoryStreamConfig> settings) {
  if (dest.network == net::Network::TCP) {
    if (!settings) {
      auto def = ToMemoryStreamConfig(nullptr);
      if (!def.Ok()) co_return Error::New("failed to create default stream settings").Base(def.error());
      settings = *def;
    }
    DialFunc dial = findDialer(settings->ProtocolName);
    if (!dial) co_return Error::New(settings->ProtocolName, " dialer not registered");
    co_return co_await dial(std::move(ctx), std::move(dest), std::move(settings));
  }
  if (dest.network == net::Network::UDP) {
    DialFunc dial = findDialer("udp");
    if (!dial) co_return Error::New("UDP dialer not registered");
    co_return co_await dial(std::move(ctx), std::move(dest), std::move(settings));
  }
  co_return Error::New("unknown network ", net::NetworkName(dest.network));
}

asio::awaitable<ConnResult> DialSystem(session::Context ctx, net::Destination dest,
                                       const config::SocketConfig* sockopt) {
  net::Address source;
  if (ctx.outbounds && !ctx.outbounds->empty()) {
    const auto& ob = ctx.outbounds->back();
    if (!sockopt || sockopt->DialerProxy.empty()) source = ob.Gateway;
  }
  if (sockopt && !sockopt->DialerProxy.empty())
    co_return Error::New("there is no outbound handler for dialerProxy");
  co_return co_await EffectiveSystemDialer().Dial(std::move(ctx), std::move(source), std::move(dest), sockopt);
}

Result<std::shared_ptr<Listener>> ListenTCP(const session::Context& ctx, const net::Address& address, net::Port port,
                                            std::shared_ptr<const MemoryStreamConfig> settings, ConnHandler handler) {
  if (!settings) {
    auto def = ToMemoryStreamConfig(nullptr);
    if (!def.Ok()) return Error::New("failed to create default stream settings").Base(def.error());
    settings = *def;
  }
  net::Address addr = address;
  if (addr.IsDomain()) {
    if (addr.Domain() != "localhost") return Error::New("domain address is not allowed for listening: ", addr.Domain());
    addr = net::LocalHostIP();
  }
  if (settings->ProtocolName != "tcp") return Error::New(settings->ProtocolName, " listener not registered.");
  auto l = tcp::ListenTCP(ctx, addr, port, *settings, std::move(handler));
  if (!l.Ok()) return Error::New("failed to listen on address: ", addr.String(), ":", port).Base(l.error());
  return l;
}

}  // namespace tessik::internet
