// The routing Router role: names the outbound tag for a connection, or fails with ErrNoClue
// when no rule matches (the dispatcher then takes the default outbound).
#pragma once

#include "tessik/app/router/context.h"
#include "tessik/app/router/router.h"
#include "tessik/common/errors/result.h"
#include "tessik/features/feature.h"

namespace tessik::features::routing {

class Router : public Feature {
 public:
  static constexpr Role kRole = Role::kRouter;
  Role Type() const override { return kRole; }

  virtual Result<router::Route> PickRoute(const router::Context& ctx) const = 0;
};

}  // namespace tessik::features::routing
