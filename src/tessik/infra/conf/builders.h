// Build steps from document objects to runtime records, shared by the loader's files.
#pragma once

#include <string>
#include <string_view>

#include "tessik/common/errors/result.h"
#include "tessik/core/config/config.h"
#include "tessik/infra/conf/decode.h"

namespace tessik::conf {

// "The feature X has been removed and migrated to Y. Please update ..."
Error RemovedFeature(std::string_view feature, std::string_view replacement);

// Strategy names of "targetStrategy" and the freedom "domainStrategy"; nullopt when unknown.
std::optional<config::DomainStrategy> ParseDomainStrategy(std::string_view name);

// The UUID rule of VLESS ids: canonical text of a UUID or of the name-based UUID of a short text.
Result<std::string> ParseUUID(std::string_view text);

Result<config::RealityConfig> BuildReality(Ctx& ctx, const Value& obj);
Result<config::StreamConfig> BuildStream(Ctx& ctx, const Value& obj);
Result<config::SniffingConfig> BuildSniffing(Ctx& ctx, const Value& obj);
Result<config::InboundHandlerConfig> BuildInbound(Ctx& ctx, const Value& obj);
Result<config::OutboundHandlerConfig> BuildOutbound(Ctx& ctx, const Value& obj);
Result<config::RouterConfig> BuildRouter(Ctx& ctx, const Value& obj);
Result<config::LogConfig> BuildLog(Ctx& ctx, const Value& obj);
Result<config::PolicyConfig> BuildPolicy(Ctx& ctx, const Value& obj);

}  // namespace tessik::conf
