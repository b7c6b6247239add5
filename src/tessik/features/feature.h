// Feature: a long-lived service held by the core instance (dispatcher, router, handler managers,
// policy, statistics, log, DNS client). Each fills one role; the instance finds features by role.
#pragma once

#include "tessik/common/errors/error.h"

namespace tessik::features {

// One key per role interface. A role interface declares `static constexpr Role kRole`.
enum class Role {
  kLog,
  kDispatcher,
  kInboundManager,
  kOutboundManager,
  kStats,
  kRouter,
  kPolicy,
  kDns,
};

class Feature {
 public:
  virtual ~Feature() = default;
  // Stops and releases.
  virtual Error Close() = 0;
  virtual Error Start() = 0;
  virtual Role Type() const = 0;
};

// A role interface: a Feature whose Type() is its role key.
template <class T>
concept RoleInterface = requires {
  { T::kRole } -> std::convertible_to<Role>;
};

}  // namespace tessik::features
