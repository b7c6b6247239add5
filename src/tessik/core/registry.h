// The settings-object registry: a typed table from a protocol's settings record to the function
// that creates its proxy object. The process-wide table holds the core's own protocols; tests copy
// it and replace an entry.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string_view>
#include <variant>

#include "tessik/common/errors/result.h"
#include "tessik/common/session/session.h"
#include "tessik/core/config/proxy_settings.h"
#include "tessik/proxy/proxy.h"

namespace tessik::features::outbound {
class Handler;
}

namespace tessik::core {

class Instance;

// What a creator is given besides its settings.
struct CreateContext {
  Instance* instance = nullptr;  // never null; features are all added before handlers are made
  session::Context ctx;          // for inbounds: Inbound with Tag, Content with the sniffing request
  features::outbound::Handler* handler = nullptr;  // for outbounds: the handler being made
};

template <class S>
using ProxyCreator = std::function<Result<std::shared_ptr<proxy::Object>>(const CreateContext&, const S&)>;

template <class S, class V>
struct VariantIndex;
template <class S, class... Ts>
struct VariantIndex<S, std::variant<Ts...>> {
  static constexpr std::size_t value = [] {
    constexpr bool same[] = {std::is_same_v<S, Ts>...};
    for (std::size_t i = 0; i < sizeof...(Ts); ++i)
      if (same[i]) return i;
    return sizeof...(Ts);
  }();
  static_assert(value < sizeof...(Ts), "not a settings record of config::ProxySettings");
};

// The settings record's type name as errors print it, by its index in config::ProxySettings.
std::string_view SettingsName(std::size_t index);

class Registry {
 public:
  static constexpr std::size_t kSize = std::variant_size_v<config::ProxySettings>;

  // The process-wide table with the core's protocols, filled once on first use.
  static const Registry& Global();

  // Fails with the type's name + " is already registered".
  template <class S>
  Error Register(ProxyCreator<S> creator) {
    constexpr std::size_t i = VariantIndex<S, config::ProxySettings>::value;
    if (table_[i]) return Error::New(SettingsName(i), " is already registered").AtError();
    Replace<S>(std::move(creator));
    return {};
  }
  template <class S>
  void Replace(ProxyCreator<S> creator) {
    constexpr std::size_t i = VariantIndex<S, config::ProxySettings>::value;
    table_[i] = [c = std::move(creator)](const CreateContext& ctx, const config::ProxySettings& s) {
      return c(ctx, std::get<S>(s));
    };
  }

  // Fails with the type's name + " is not registered".
  Result<std::shared_ptr<proxy::Object>> CreateObject(const CreateContext& ctx,
                                                      const config::ProxySettings& settings) const;

 private:
  using Erased =
      std::function<Result<std::shared_ptr<proxy::Object>>(const CreateContext&, const config::ProxySettings&)>;
  std::array<Erased, kSize> table_;
};

// Registers the core's built-in protocols: one line per protocol in builtins.cpp.
void RegisterBuiltins(Registry& registry);

}  // namespace tessik::core
