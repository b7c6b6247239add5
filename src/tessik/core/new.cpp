// Instance::New: features from the app settings in order, the default features, then the
// inbound and outbound handlers.
#include <type_traits>
#include <variant>

#include "tessik/app/dispatcher/default_dispatcher.h"
#include "tessik/app/proxyman/inbound/always_on.h"
#include "tessik/app/proxyman/inbound/manager.h"
#include "tessik/app/proxyman/outbound/handler.h"
#include "tessik/app/proxyman/outbound/manager.h"
#include "tessik/app/router/from_config.h"
#include "tessik/common/env/env.h"
#include "tessik/core/default_features.h"
#include "tessik/core/instance.h"
#include "tessik/transport/internet/lookup.h"

namespace tessik::core {

namespace {

applog::Config logConfigFrom(const config::LogConfig& c) {
  auto type = [](config::LogType t) {
    switch (t) {
      case config::LogType::None:
        return applog::LogType::None;
      case config::LogType::File:
        return applog::LogType::File;
      default:
        return applog::LogType::Console;
    }
  };
  applog::Config out;
  out.errorLogType = type(c.ErrorLogType);
  out.errorLogLevel = static_cast<Severity>(static_cast<std::int32_t>(c.ErrorLogLevel));
  out.errorLogPath = c.ErrorLogPath;
  out.accessLogType = type(c.AccessLogType);
  out.accessLogPath = c.AccessLogPath;
  out.enableDnsLog = c.EnableDnsLog;
  return out;
}

tessik::policy::Settings policySettingsFrom(const config::PolicyConfig& c) {
  tessik::policy::Settings s;
  for (const auto& [level, l] : c.Levels) {
    tessik::policy::LevelSettings ls;
    ls.Handshake = l.timeout.Handshake;
    ls.ConnectionIdle = l.timeout.ConnectionIdle;
    ls.UplinkOnly = l.timeout.UplinkOnly;
    ls.DownlinkOnly = l.timeout.DownlinkOnly;
    ls.StatsUserUplink = l.stats.UserUplink;
    ls.StatsUserDownlink = l.stats.UserDownlink;
    ls.StatsUserOnline = l.stats.UserOnline;
    ls.BufferSize = l.BufferConnection;
    s.levels[level] = ls;
  }
  if (c.System) {
    tessik::policy::SystemSettings sys;
    sys.StatsInboundUplink = c.System->InboundUplink;
    sys.StatsInboundDownlink = c.System->InboundDownlink;
    sys.StatsOutboundUplink = c.System->OutboundUplink;
    sys.StatsOutboundDownlink = c.System->OutboundDownlink;
    s.system = sys;
  }
  return s;
}

}  // namespace

Result<std::shared_ptr<Instance>> Instance::New(const config::Config& config, const Registry* registry) {
  NewOptions o;
  o.registry = registry;
  return New(config, std::move(o));
}

Result<std::shared_ptr<Instance>> Instance::New(const config::Config& config, NewOptions options) {
  std::shared_ptr<Instance> inst(new Instance());
  const Registry& global = Registry::Global();  // registers the built-in protocols and security layers
  inst->registry_ = options.registry ? options.registry : &global;
  auto coneDisabled = env::Lookup(env::kConeDisabled);
  inst->cone_ = !(coneDisabled && *coneDisabled == "true");

  for (const auto& app : config.App) {
    Result<std::shared_ptr<features::Feature>> made = std::visit(
        [&](const auto& s) -> Result<std::shared_ptr<features::Feature>> {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, config::LogConfig>) {
            auto factory = options.logFactory ? options.logFactory : applog::DefaultHandlerFactory();
            auto log = applog::Instance::New(logConfigFrom(s), std::move(factory));
            if (!log.Ok()) return log.error();
            return std::shared_ptr<features::Feature>(std::make_shared<LogFeature>(*log));
          } else if constexpr (std::is_same_v<S, config::DispatcherConfig>) {
            auto d = dispatcher::DefaultDispatcher::New(*inst);
            if (!d.Ok()) return d.error();
            return std::shared_ptr<features::Feature>(*d);
          } else if constexpr (std::is_same_v<S, config::InboundManagerConfig>) {
            return std::shared_ptr<features::Feature>(std::make_shared<proxyman::inbound::Manager>());
          } else if constexpr (std::is_same_v<S, config::OutboundManagerConfig>) {
            return std::shared_ptr<features::Feature>(std::make_shared<proxyman::outbound::Manager>());
          } else if constexpr (std::is_same_v<S, config::StatsConfig>) {
            return std::shared_ptr<features::Feature>(
                std::make_shared<features::stats::Manager>(std::make_shared<stats::DefaultManager>()));
          } else if constexpr (std::is_same_v<S, config::RouterConfig>) {
            auto rc = router::FromConfig(s);
            if (!rc.Ok()) return rc.error();
            auto r = router::Router::New(*rc);
            if (!r.Ok()) return r.error();
            return std::shared_ptr<features::Feature>(std::make_shared<RouterFeature>(*r));
          } else {
            static_assert(std::is_same_v<S, config::PolicyConfig>);
            return std::shared_ptr<features::Feature>(std::make_shared<features::policy::Manager>(
                std::make_shared<tessik::policy::ConfiguredManager>(policySettingsFrom(s))));
          }
        },
        app);
    if (!made.Ok()) return made.error();
    if (auto err = inst->AddFeature(*made)) return err;
  }

  auto addDefault = [&](features::Role role, auto make) -> Error {
    if (inst->GetFeature(role)) return {};
    return inst->AddFeature(make());
  };
  Error err;
  if (!err) err = addDefault(features::Role::kDns, [] { return std::make_shared<LocalDnsClient>(); });
  if (!err)
    err = addDefault(features::Role::kPolicy, [] {
      return std::make_shared<features::policy::Manager>(std::make_shared<tessik::policy::DefaultManager>());
    });
  if (!err) err = addDefault(features::Role::kRouter, [] { return std::make_shared<DefaultRouter>(); });
  if (!err)
    err = addDefault(features::Role::kStats, [] {
      return std::make_shared<features::stats::Manager>(std::make_shared<stats::NoopManager>());
    });
  if (err) return err;
  // The transport layer resolves through this instance's DNS client from now on.
  internet::InitDnsClient(inst->GetFeature<features::dns::Client>());

  {
    std::lock_guard lock(inst->resolveLock_);
    if (!inst->pendingResolutions_.empty()) return Error::New("not all dependencies are resolved.");
  }

  for (const auto& in : config.Inbound)
    if (auto e = inst->AddInboundHandler(in)) return e;
  for (const auto& out : config.Outbound)
    if (auto e = inst->AddOutboundHandler(out)) return e;
  return inst;
}

Error Instance::AddInboundHandler(const config::InboundHandlerConfig& config) {
  auto manager = GetFeature<features::inbound::Manager>();
  if (!manager) return Error::New("inbound manager not found");
  auto h = proxyman::inbound::AlwaysOnInboundHandler::New(*this, config);
  if (!h.Ok()) return h.error();
  return manager->AddHandler(session::Context{}, *h);
}

Error Instance::AddOutboundHandler(const config::OutboundHandlerConfig& config) {
  auto manager = GetFeature<features::outbound::Manager>();
  if (!manager) return Error::New("outbound manager not found");
  auto h = proxyman::outbound::Handler::New(*this, config);
  if (!h.Ok()) return h.error();
  return manager->AddHandler(session::Context{}, *h);
}

}  // namespace tessik::core
