// Turns the configuration loader's routing settings into the router's rule records.
#pragma once

#include "tessik/app/router/rule_config.h"
#include "tessik/common/errors/result.h"
#include "tessik/core/config/app_settings.h"

namespace tessik::router {

// Refuses what this core has no matcher for: balancer targets ("balancer " + tag + " not found",
// as no balancer exists) and attribute or process conditions.
Result<Config> FromConfig(const config::RouterConfig& settings);

}  // namespace tessik::router
