// The settings-object registry's lookup and the process-wide table.
#include "tessik/core/registry.h"

#include <mutex>

#include "tessik/common/errors/panic.h"

namespace tessik::core {

std::string_view SettingsName(std::size_t index) {
  // In the order of config::ProxySettings.
  static constexpr std::string_view kNames[] = {
      "tessik.proxy.socks.ServerConfig", "tessik.proxy.http.ServerConfig", "tessik.proxy.vless.outbound.Config",
      "tessik.proxy.socks.ClientConfig", "tessik.proxy.freedom.Config",    "tessik.proxy.blackhole.Config",
  };
  static_assert(std::size(kNames) == Registry::kSize);
  return index < std::size(kNames) ? kNames[index] : std::string_view("unknown");
}

const Registry& Registry::Global() {
  static const Registry* global = [] {
    auto* r = new Registry();
    RegisterBuiltins(*r);
    return r;
  }();
  return *global;
}

Result<std::shared_ptr<proxy::Object>> Registry::CreateObject(const CreateContext& ctx,
                                                              const config::ProxySettings& settings) const {
  const auto& create = table_[settings.index()];
  if (!create) return Error::New(SettingsName(settings.index()), " is not registered").AtError();
  return create(ctx, settings);
}

}  // namespace tessik::core
