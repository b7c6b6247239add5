// The stats Manager role: the named traffic counters (or the no-op manager when the
// configuration has no "stats"). The application reads the outbound counters through it.
#pragma once

#include <memory>
#include <string>

#include "tessik/app/stats/manager.h"
#include "tessik/features/feature.h"

namespace tessik::features::stats {

class Manager final : public Feature {
 public:
  static constexpr Role kRole = Role::kStats;
  explicit Manager(std::shared_ptr<tessik::stats::Manager> impl) : impl_(std::move(impl)) {}
  Role Type() const override { return kRole; }
  Error Start() override { return impl_->Start(); }
  Error Close() override { return impl_->Close(); }

  tessik::stats::Manager& Get() const { return *impl_; }
  std::shared_ptr<tessik::stats::Counter> GetCounter(const std::string& name) const {
    return impl_->GetCounter(name);
  }

 private:
  std::shared_ptr<tessik::stats::Manager> impl_;
};

}  // namespace tessik::features::stats
