// Policy: per-level time-outs, buffer size and user counting, and the system traffic flags.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>

namespace tessik::policy {

using Seconds = std::chrono::seconds;

struct Timeouts {
  std::chrono::nanoseconds Handshake{0};
  std::chrono::nanoseconds ConnectionIdle{0};
  std::chrono::nanoseconds UplinkOnly{0};
  std::chrono::nanoseconds DownlinkOnly{0};
  friend bool operator==(const Timeouts&, const Timeouts&) = default;
};

struct Session {
  Timeouts timeouts;
  struct {
    bool UserUplink = false;
    bool UserDownlink = false;
    bool UserOnline = false;
  } stats;
  struct {
    std::int32_t PerConnection = 0;  // bytes; negative: no limit
  } buffer;
};

struct System {
  struct {
    bool InboundUplink = false;
    bool InboundDownlink = false;
    bool OutboundUplink = false;
    bool OutboundDownlink = false;
  } stats;
  struct {
    std::int32_t PerConnection = 0;
  } buffer;
};

// Read once from "tessik.ray.buffer.size" (MiB; 0 or negative: no limit), default 512 KiB.
std::int32_t DefaultBufferSize();
// Exposed for tests: the rule applied to one value of the variable.
std::int32_t BufferSizeFromEnvValue(const std::optional<std::int32_t>& mib);

// 60 s, 300 s, 1 s, 1 s, no user counting, DefaultBufferSize().
Session SessionDefault();

// The configuration's policy records (whole seconds, each optional).
struct LevelSettings {
  std::optional<std::uint32_t> Handshake;
  std::optional<std::uint32_t> ConnectionIdle;
  std::optional<std::uint32_t> UplinkOnly;
  std::optional<std::uint32_t> DownlinkOnly;
  bool StatsUserUplink = false;
  bool StatsUserDownlink = false;
  bool StatsUserOnline = false;
  std::optional<std::int32_t> BufferSize;  // bytes
};
struct SystemSettings {
  bool StatsInboundUplink = false;
  bool StatsInboundDownlink = false;
  bool StatsOutboundUplink = false;
  bool StatsOutboundDownlink = false;
};
struct Settings {
  std::map<std::uint32_t, LevelSettings> levels;
  std::optional<SystemSettings> system;
};

class Manager {
 public:
  virtual ~Manager() = default;
  virtual Session ForLevel(std::uint32_t level) const = 0;
  virtual System ForSystem() const = 0;
};

// Built from the configuration's "policy" member.
class ConfiguredManager final : public Manager {
 public:
  explicit ConfiguredManager(const Settings& settings);
  Session ForLevel(std::uint32_t level) const override;
  System ForSystem() const override;

 private:
  std::map<std::uint32_t, Session> levels_;
  System system_;
};

// Used when the configuration has no "policy": level 1 idles for 600 s.
class DefaultManager final : public Manager {
 public:
  Session ForLevel(std::uint32_t level) const override;
  System ForSystem() const override { return {}; }
};

}  // namespace tessik::policy
