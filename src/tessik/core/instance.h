// Instance: one running proxy core. A container of features created from a loaded configuration,
// wired together by role, started in order and closed in order; its handler managers own the
// local listeners and the outbound handlers.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <vector>

#include "tessik/app/log/log.h"
#include "tessik/common/errors/panic.h"
#include "tessik/common/errors/result.h"
#include "tessik/core/config/config.h"
#include "tessik/core/registry.h"
#include "tessik/features/feature.h"

namespace tessik::core {

// "Tessik 26.3.27": the version the start line names.
std::string Version();

// What New may be given besides the configuration.
struct NewOptions {
  const Registry* registry = nullptr;  // protocols; the process-wide table when none
  applog::HandlerFactory logFactory;   // where the core log goes; the console or file when none
};

class Instance {
 public:
  // Creates the features of the app settings in order, adds the default features, then the
  // inbound and the outbound handlers. Protocols come from `registry` (the process-wide table
  // when none). Nothing runs until Start.
  static Result<std::shared_ptr<Instance>> New(const config::Config& config, const Registry* registry = nullptr);
  static Result<std::shared_ptr<Instance>> New(const config::Config& config, NewOptions options);

  // Starts the features in order; the first failure is returned (the caller then closes).
  Error Start();
  // Closes every feature in order, collecting failures. Listeners stop; connections in flight wind
  // down on their own.
  Error Close();
  bool IsRunning() const;

  // The first feature that fills the role, or none.
  std::shared_ptr<features::Feature> GetFeature(features::Role role) const;
  template <features::RoleInterface T>
  std::shared_ptr<T> GetFeature() const {
    return std::dynamic_pointer_cast<T>(GetFeature(T::kRole));
  }

  // While running, the feature is only started (a failure is logged); otherwise it is added and
  // the resolutions now satisfied are called.
  Error AddFeature(std::shared_ptr<features::Feature> feature);

  // Calls callback(std::shared_ptr<Fs>...) once a feature of every role exists: now, or when
  // the last one is added. Unresolved required callbacks make New fail.
  template <features::RoleInterface... Fs, class F>
  Error RequireFeatures(F callback) {
    return addResolution(makeResolution<Fs...>(std::move(callback)), false);
  }
  template <features::RoleInterface... Fs, class F>
  Error OptionalFeatures(F callback) {
    return addResolution(makeResolution<Fs...>(std::move(callback)), true);
  }

  Error AddInboundHandler(const config::InboundHandlerConfig& config);
  Error AddOutboundHandler(const config::OutboundHandlerConfig& config);

  // Creates a protocol object through this instance's registry.
  Result<std::shared_ptr<proxy::Object>> CreateObject(const CreateContext& ctx,
                                                      const config::ProxySettings& settings) const;

  // Full-cone UDP unless "tessik.cone.disabled" is "true".
  bool Cone() const { return cone_; }

  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  ~Instance();

 private:
  struct Resolution {
    std::vector<features::Role> deps;
    std::function<Error()> callback;
  };

  Instance() = default;
  Error addResolution(Resolution r, bool optional);
  bool hasAll(const std::vector<features::Role>& deps) const;  // resolveLock_ held

  template <features::RoleInterface... Fs, class F>
  Resolution makeResolution(F callback) {
    Resolution r;
    r.deps = {Fs::kRole...};
    r.callback = [this, cb = std::move(callback)]() -> Error {
      auto args = std::make_tuple(GetFeature<Fs>()...);
      bool all = std::apply([](const auto&... p) { return (true && ... && (p != nullptr)); }, args);
      if (!all) errors::Panic("Can't get all input parameters");
      if constexpr (std::is_void_v<std::invoke_result_t<F&, std::shared_ptr<Fs>...>>) {
        std::apply(cb, args);
        return {};
      } else {
        return std::apply(cb, args);
      }
    };
    return r;
  }

  const Registry* registry_ = nullptr;
  bool cone_ = true;

  mutable std::mutex statusLock_;
  bool running_ = false;

  mutable std::mutex resolveLock_;
  std::vector<std::shared_ptr<features::Feature>> features_;
  std::vector<Resolution> pendingResolutions_;
  std::vector<Resolution> pendingOptionalResolutions_;
};

}  // namespace tessik::core
