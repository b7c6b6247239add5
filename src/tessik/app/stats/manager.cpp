// Statistics manager.
#include "tessik/app/stats/manager.h"

#include <mutex>

#include "tessik/common/log/log.h"

namespace tessik::stats {

namespace {
constexpr const char* kCaller = "app/stats";
}

Result<std::shared_ptr<Counter>> DefaultManager::RegisterCounter(const std::string& name) {
  std::unique_lock lock(mu_);
  if (counters_.count(name)) return Error::New("Counter ", name, " already registered.").WithCaller(kCaller);
  log::Record(Severity::Debug, Error::New("create new counter ", name).WithCaller(kCaller).AtDebug());
  auto c = std::make_shared<Counter>();
  counters_.emplace(name, c);
  return c;
}

Error DefaultManager::UnregisterCounter(const std::string& name) {
  std::unique_lock lock(mu_);
  if (counters_.erase(name)) {
    log::Record(Severity::Debug, Error::New("remove counter ", name).WithCaller(kCaller).AtDebug());
  }
  return {};
}

std::shared_ptr<Counter> DefaultManager::GetCounter(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = counters_.find(name);
  return it == counters_.end() ? nullptr : it->second;
}

void DefaultManager::VisitCounters(const std::function<bool(const std::string&, Counter&)>& visitor) const {
  std::shared_lock lock(mu_);
  for (const auto& [name, c] : counters_) {
    if (!visitor(name, *c)) break;
  }
}

Error DefaultManager::Start() {
  std::unique_lock lock(mu_);
  running_ = true;
  return {};
}

Error DefaultManager::Close() {
  std::unique_lock lock(mu_);
  running_ = false;
  return {};
}

Result<std::shared_ptr<Counter>> GetOrRegisterCounter(Manager& m, const std::string& name) {
  if (auto c = m.GetCounter(name)) return c;
  return m.RegisterCounter(name);
}

}  // namespace tessik::stats
