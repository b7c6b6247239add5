// The policy Manager role: per-level session policy and the system policy, backed by the
// configured policy or, when the configuration has none, the defaults.
#pragma once

#include <memory>

#include "tessik/app/policy/policy.h"
#include "tessik/features/feature.h"

namespace tessik::features::policy {

class Manager final : public Feature {
 public:
  static constexpr Role kRole = Role::kPolicy;
  explicit Manager(std::shared_ptr<const tessik::policy::Manager> impl) : impl_(std::move(impl)) {}
  Role Type() const override { return kRole; }
  Error Start() override { return {}; }
  Error Close() override { return {}; }

  tessik::policy::Session ForLevel(std::uint32_t level) const { return impl_->ForLevel(level); }
  tessik::policy::System ForSystem() const { return impl_->ForSystem(); }

 private:
  std::shared_ptr<const tessik::policy::Manager> impl_;
};

}  // namespace tessik::features::policy
