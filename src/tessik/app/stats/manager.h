// The statistics manager: a registry of named counters (for example
// "outbound>>>proxy>>>traffic>>>uplink"), per-user online maps and publish/subscribe channels,
// guarded by a reader/writer lock.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessik/app/stats/channel.h"
#include "tessik/app/stats/counter.h"
#include "tessik/app/stats/online_map.h"
#include "tessik/common/errors/result.h"

namespace tessik::stats {

class Manager {
 public:
  virtual ~Manager() = default;
  // Fails with "Counter " + name + " already registered." when the name exists.
  virtual Result<std::shared_ptr<Counter>> RegisterCounter(const std::string& name) = 0;
  virtual Error UnregisterCounter(const std::string& name) = 0;
  virtual std::shared_ptr<Counter> GetCounter(const std::string& name) const = 0;
  // Calls visitor for every counter, in no fixed order, until it returns false.
  virtual void VisitCounters(const std::function<bool(const std::string&, Counter&)>& visitor) const = 0;
  virtual Error Start() = 0;
  virtual Error Close() = 0;

  // Online maps and channels; the base answers as a manager that keeps none.
  // Fails with "OnlineMap " + name + " already registered." when the name exists.
  virtual Result<std::shared_ptr<OnlineMap>> RegisterOnlineMap(const std::string& name);
  virtual Error UnregisterOnlineMap(const std::string& name);
  virtual std::shared_ptr<OnlineMap> GetOnlineMap(const std::string& name) const;
  // Names of the online maps that have at least one address online, sorted.
  virtual std::vector<std::string> GetAllOnlineUsers() const;
  // Fails with "Channel " + name + " already registered." when the name exists; a channel
  // registered while the manager runs is started at once.
  virtual Result<std::shared_ptr<Channel>> RegisterChannel(const std::string& name);
  // Removes and closes the channel.
  virtual Error UnregisterChannel(const std::string& name);
  virtual std::shared_ptr<Channel> GetChannel(const std::string& name) const;
};

class DefaultManager final : public Manager {
 public:
  Result<std::shared_ptr<Counter>> RegisterCounter(const std::string& name) override;
  Error UnregisterCounter(const std::string& name) override;
  std::shared_ptr<Counter> GetCounter(const std::string& name) const override;
  void VisitCounters(const std::function<bool(const std::string&, Counter&)>& visitor) const override;
  // Marks running and starts every channel; errors are joined into one multi-error.
  Error Start() override;
  // Marks stopped, removes and closes every channel; errors are joined into one multi-error.
  Error Close() override;

  Result<std::shared_ptr<OnlineMap>> RegisterOnlineMap(const std::string& name) override;
  Error UnregisterOnlineMap(const std::string& name) override;
  std::shared_ptr<OnlineMap> GetOnlineMap(const std::string& name) const override;
  std::vector<std::string> GetAllOnlineUsers() const override;
  Result<std::shared_ptr<Channel>> RegisterChannel(const std::string& name) override;
  Error UnregisterChannel(const std::string& name) override;
  std::shared_ptr<Channel> GetChannel(const std::string& name) const override;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Counter>> counters_;
  std::unordered_map<std::string, std::shared_ptr<OnlineMap>> onlineMaps_;
  std::unordered_map<std::string, std::shared_ptr<Channel>> channels_;
  bool running_ = false;
};

// Used when the configuration has no statistics: registers nothing.
class NoopManager final : public Manager {
 public:
  Result<std::shared_ptr<Counter>> RegisterCounter(const std::string& name) override {
    return Error::New("not implemented");
  }
  Error UnregisterCounter(const std::string&) override { return {}; }
  std::shared_ptr<Counter> GetCounter(const std::string&) const override { return nullptr; }
  void VisitCounters(const std::function<bool(const std::string&, Counter&)>&) const override {}
  Error Start() override { return {}; }
  Error Close() override { return {}; }
};

// GetCounter, else RegisterCounter.
Result<std::shared_ptr<Counter>> GetOrRegisterCounter(Manager& m, const std::string& name);
// GetOnlineMap, else RegisterOnlineMap.
Result<std::shared_ptr<OnlineMap>> GetOrRegisterOnlineMap(Manager& m, const std::string& name);
// GetChannel, else RegisterChannel.
Result<std::shared_ptr<Channel>> GetOrRegisterChannel(Manager& m, const std::string& name);

}  // namespace tessik::stats
