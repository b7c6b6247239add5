// The statistics manager: a registry of named counters (for example
// "outbound>>>proxy>>>traffic>>>uplink"), guarded by a reader/writer lock.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "tessik/app/stats/counter.h"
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
};

class DefaultManager final : public Manager {
 public:
  Result<std::shared_ptr<Counter>> RegisterCounter(const std::string& name) override;
  Error UnregisterCounter(const std::string& name) override;
  std::shared_ptr<Counter> GetCounter(const std::string& name) const override;
  void VisitCounters(const std::function<bool(const std::string&, Counter&)>& visitor) const override;
  Error Start() override;
  Error Close() override;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Counter>> counters_;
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

}  // namespace tessik::stats
