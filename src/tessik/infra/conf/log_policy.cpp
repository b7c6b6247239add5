// The "log" and "policy" objects.
#include <charconv>

#include "tessik/infra/conf/builders.h"

namespace tessik::conf {

// Turns the two sections into runtime records, starting from defaults and changing what the
// document sets. BuildLog chooses each log's target from its path and then applies the level,
// which can switch both logs off. BuildPolicy makes one Level record per numbered member and adds
// the system counters if that section is present. Both stop at the first error and return it.
Result<config::LogConfig> BuildLog(Ctx& ctx, const Value& obj) {
  config::LogConfig lc;
  lc.AccessLogType = config::LogType::Console;
  std::string level, access, error;
  for (Error e : {GetString(ctx, obj, "loglevel", level), GetString(ctx, obj, "access", access),
                  GetString(ctx, obj, "error", error), GetBool(ctx, obj, "dnsLog", lc.EnableDnsLog),
                  GetString(ctx, obj, "maskAddress", lc.MaskAddress)}) {
    if (e) return e;
  }
  // The word is matched exactly, so None would be taken as a file path; the level below is matched
  // in any case.
  if (access == "none") {
    lc.AccessLogType = config::LogType::None;
  } else if (!access.empty()) {
    lc.AccessLogType = config::LogType::File;
    lc.AccessLogPath = access;
  }
  if (error == "none") {
    lc.ErrorLogType = config::LogType::None;
  } else if (!error.empty()) {
    lc.ErrorLogType = config::LogType::File;
    lc.ErrorLogPath = error;
  }
  std::string l = ToLower(level);
  if (l == "debug") {
    lc.ErrorLogLevel = config::LogLevel::Debug;
  } else if (l == "info") {
    lc.ErrorLogLevel = config::LogLevel::Info;
  } else if (l == "error") {
    lc.ErrorLogLevel = config::LogLevel::Error;
  } else if (l == "none") {
    // Overrides the targets chosen above, so this has to come after them.
    lc.ErrorLogType = config::LogType::None;
    lc.AccessLogType = config::LogType::None;
  } else {
    // Also the level for an empty or unknown word.
    lc.ErrorLogLevel = config::LogLevel::Warning;
  }
  return lc;
}

Result<config::PolicyConfig> BuildPolicy(Ctx& ctx, const Value& obj) {
  config::PolicyConfig pc;
  const Value *levels = nullptr, *system = nullptr;
  if (Error e = GetObject(ctx, obj, "levels", levels)) return e;
  if (Error e = GetObject(ctx, obj, "system", system)) return e;
  if (levels) {
    for (const auto& [key, value] : levels->members) {
      // Walking members directly bypasses Find, so nulls have to be skipped here.
      if (value.IsNull()) continue;
      if (Error e = ExpectObject(ctx, value, key)) return e;
      config::PolicyConfig::Level lv;
      std::optional<std::int32_t> bufferKiB;
      std::int32_t kib = 0;
      for (Error e : {GetOptUint32(ctx, value, "handshake", lv.timeout.Handshake),
                      GetOptUint32(ctx, value, "connIdle", lv.timeout.ConnectionIdle),
                      GetOptUint32(ctx, value, "uplinkOnly", lv.timeout.UplinkOnly),
                      GetOptUint32(ctx, value, "downlinkOnly", lv.timeout.DownlinkOnly),
                      GetBool(ctx, value, "statsUserUplink", lv.stats.UserUplink),
                      GetBool(ctx, value, "statsUserDownlink", lv.stats.UserDownlink),
                      GetBool(ctx, value, "statsUserOnline", lv.stats.UserOnline),
                      GetInt32(ctx, value, "bufferSize", kib)}) {
        if (e) return e;
      }
      // A kib of 0 could mean either absent or written as 0; Find tells them apart.
      if (value.Find("bufferSize")) {
        // KiB in the document, bytes in the record; the product is kept within 32 bits.
        std::int64_t bytes = static_cast<std::int64_t>(kib) * 1024;
        // 4 gives 4096; 2097152 would give 2147483648 and is cut to 2147483647; below zero gives
        // -1.
        lv.BufferConnection = kib < 0 ? -1 : static_cast<std::int32_t>(std::min<std::int64_t>(bytes, INT32_MAX));
      }
      std::uint32_t number = 0;
      auto [p, ec] = std::from_chars(key.data(), key.data() + key.size(), number);
      // The whole key must be a number: 1a, -1 and an empty key are refused, as is 4294967296,
      // which overflows.
      if (ec != std::errc() || p != key.data() + key.size())
        return errors::New("invalid policy level: ", key);
      // Keys 1 and 01 name the same level; the later one replaces the earlier record whole.
      pc.Levels[number] = lv;
    }
  }
  if (system) {
    config::PolicyConfig::SystemStats st;
    for (Error e : {GetBool(ctx, *system, "statsInboundUplink", st.InboundUplink),
                    GetBool(ctx, *system, "statsInboundDownlink", st.InboundDownlink),
                    GetBool(ctx, *system, "statsOutboundUplink", st.OutboundUplink),
                    GetBool(ctx, *system, "statsOutboundDownlink", st.OutboundDownlink)}) {
      if (e) return e;
    }
    pc.System = st;
  }
  return pc;
}

}  // namespace tessik::conf
