// Policy values and managers.
#include "tessik/app/policy/policy.h"

#include "tessik/common/env/env.h"

namespace tessik::policy {

std::int32_t BufferSizeFromEnvValue(const std::optional<std::int32_t>& mib) {
  if (!mib) return 512 * 1024;
  if (*mib <= 0) return -1;
  if (*mib >= 2048) return INT32_MAX;  // more than fits is as good as no limit on one pipe
  return *mib * 1024 * 1024;
}

std::int32_t DefaultBufferSize() {
  static const std::int32_t size = [] {
    constexpr std::int32_t kUnset = INT32_MIN;
    std::int32_t v = env::GetInt32(env::kRayBufferSize, kUnset);
    return BufferSizeFromEnvValue(v == kUnset ? std::nullopt : std::optional<std::int32_t>(v));
  }();
  return size;
}

Session SessionDefault() {
  Session s;
  s.timeouts.Handshake = Seconds(60);
  s.timeouts.ConnectionIdle = Seconds(300);
  s.timeouts.UplinkOnly = Seconds(1);
  s.timeouts.DownlinkOnly = Seconds(1);
  s.buffer.PerConnection = DefaultBufferSize();
  return s;
}

ConfiguredManager::ConfiguredManager(const Settings& settings) {
  for (const auto& [level, l] : settings.levels) {
    Session s = SessionDefault();
    if (l.Handshake) s.timeouts.Handshake = Seconds(*l.Handshake);
    if (l.ConnectionIdle) s.timeouts.ConnectionIdle = Seconds(*l.ConnectionIdle);
    if (l.UplinkOnly) s.timeouts.UplinkOnly = Seconds(*l.UplinkOnly);
    if (l.DownlinkOnly) s.timeouts.DownlinkOnly = Seconds(*l.DownlinkOnly);
    s.stats.UserUplink = l.StatsUserUplink;
    s.stats.UserDownlink = l.StatsUserDownlink;
    s.stats.UserOnline = l.StatsUserOnline;
    if (l.BufferSize) s.buffer.PerConnection = *l.BufferSize;
    levels_[level] = s;
  }
  if (settings.system) {
    system_.stats.InboundUplink = settings.system->StatsInboundUplink;
    system_.stats.InboundDownlink = settings.system->StatsInboundDownlink;
    system_.stats.OutboundUplink = settings.system->StatsOutboundUplink;
    system_.stats.OutboundDownlink = settings.system->StatsOutboundDownlink;
  }
}

Session ConfiguredManager::ForLevel(std::uint32_t level) const {
  auto it = levels_.find(level);
  return it == levels_.end() ? SessionDefault() : it->second;
}

System ConfiguredManager::ForSystem() const { return system_; }

Session DefaultManager::ForLevel(std::uint32_t level) const {
  Session s = SessionDefault();
  if (level == 1) s.timeouts.ConnectionIdle = Seconds(600);
  return s;
}

}  // namespace tessik::policy
