// Statistics manager.
#include "tessik/app/stats/manager.h"

#include <algorithm>
#include <mutex>

#include "tessik/common/log/log.h"

namespace tessik::stats {

namespace {
// Keeps three registries, of counters, online maps and channels, keyed by name and guarded by one
// lock that lookups share and changes take alone. Entries are shared pointers, so removing a name
// drops the registry's reference while a caller that still holds the object can go on using it.
// Channels also have a life cycle: running_ decides whether a new one is started at once, and
// starting and closing them happens after the lock is released. The GetOrRegister helpers work on
// any Manager through its virtual calls.
constexpr const char* kCaller = "app/stats";
}

Result<std::shared_ptr<Counter>> DefaultManager::RegisterCounter(const std::string& name) {
  std::unique_lock lock(mu_);
  // The test and the insertion below share one exclusive lock, so of two callers racing for a name
  // exactly one succeeds.
  if (counters_.count(name)) return Error::New("Counter ", name, " already registered.").WithCaller(kCaller);
  log::Record(Severity::Debug, Error::New("create new counter ", name).WithCaller(kCaller).AtDebug());
  auto c = std::make_shared<Counter>();
  counters_.emplace(name, c);
  return c;
}

Error DefaultManager::UnregisterCounter(const std::string& name) {
  std::unique_lock lock(mu_);
  // erase returns the number of entries removed, so an unknown name logs nothing and still counts
  // as success.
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

// The visitor runs under the shared lock. It may change a counter's value, but must not register
// or unregister here, as that would wait for a lock its own thread holds.
void DefaultManager::VisitCounters(const std::function<bool(const std::string&, Counter&)>& visitor) const {
  std::shared_lock lock(mu_);
  for (const auto& [name, c] : counters_) {
    if (!visitor(name, *c)) break;
  }
}

Error DefaultManager::Start() {
  std::vector<std::shared_ptr<Channel>> channels;
  {
    std::unique_lock lock(mu_);
    // Set in the same locked step as the copy below. A channel registered earlier is in the copy,
    // and one registered later sees running_ true and is started by RegisterChannel, so none is
    // missed or started twice.
    running_ = true;
    for (const auto& [name, ch] : channels_) channels.push_back(ch);
  }
  std::vector<Error> errs;
  // A channel that fails does not keep the rest from being started.
  for (auto& ch : channels) errs.push_back(ch->Start());
  return Error::Multi(std::move(errs));
}

Error DefaultManager::Close() {
  std::unordered_map<std::string, std::shared_ptr<Channel>> channels;
  {
    std::unique_lock lock(mu_);
    running_ = false;
    // Afterwards the names are free to be registered again, while counters and online maps stay in
    // place.
    channels.swap(channels_);
  }
  std::vector<Error> errs;
  for (auto& [name, ch] : channels) {
    log::Record(Severity::Debug, Error::New("remove channel ", name).WithCaller(kCaller).AtDebug());
    errs.push_back(ch->Close());
  }
  return Error::Multi(std::move(errs));
}

Result<std::shared_ptr<OnlineMap>> DefaultManager::RegisterOnlineMap(const std::string& name) {
  std::unique_lock lock(mu_);
  if (onlineMaps_.count(name)) return Error::New("OnlineMap ", name, " already registered.").WithCaller(kCaller);
  log::Record(Severity::Debug, Error::New("create new onlineMap ", name).WithCaller(kCaller).AtDebug());
  auto m = std::make_shared<OnlineMap>();
  onlineMaps_.emplace(name, m);
  return m;
}

Error DefaultManager::UnregisterOnlineMap(const std::string& name) {
  std::unique_lock lock(mu_);
  if (onlineMaps_.erase(name)) {
    log::Record(Severity::Debug, Error::New("remove onlineMap ", name).WithCaller(kCaller).AtDebug());
  }
  return {};
}

std::shared_ptr<OnlineMap> DefaultManager::GetOnlineMap(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = onlineMaps_.find(name);
  return it == onlineMaps_.end() ? nullptr : it->second;
}

std::vector<std::string> DefaultManager::GetAllOnlineUsers() const {
  std::vector<std::string> out;
  {
    std::shared_lock lock(mu_);
    for (const auto& [name, m] : onlineMaps_) {
      // Count takes the map's own lock inside the manager's, so the order is manager first, then
      // map. A registered map without addresses is left out.
      if (m->Count() > 0) out.push_back(name);
    }
  }
  // The hash map yields names in no fixed order; sorting the local copy needs no lock.
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::shared_ptr<Channel>> DefaultManager::RegisterChannel(const std::string& name) {
  std::shared_ptr<Channel> ch;
  bool start = false;
  {
    std::unique_lock lock(mu_);
    if (channels_.count(name)) return Error::New("Channel ", name, " already registered.").WithCaller(kCaller);
    log::Record(Severity::Debug, Error::New("create new channel ", name).WithCaller(kCaller).AtDebug());
    ch = std::make_shared<Channel>();
    channels_.emplace(name, ch);
    // Read under the lock that covers the insertion, which is the other half of the handover with
    // Start.
    start = running_;
  }
  if (start) {
    // Fails with "channel closed" if the manager's Close took and ended this channel after the
    // unlock above.
    if (Error e = ch->Start()) return e;
  }
  return ch;
}

Error DefaultManager::UnregisterChannel(const std::string& name) {
  std::shared_ptr<Channel> ch;
  {
    std::unique_lock lock(mu_);
    auto it = channels_.find(name);
    if (it == channels_.end()) return {};
    // The pointer is moved out first because erase destroys the map's copy, and the channel is
    // still needed for Close.
    ch = std::move(it->second);
    channels_.erase(it);
  }
  log::Record(Severity::Debug, Error::New("remove channel ", name).WithCaller(kCaller).AtDebug());
  return ch->Close();
}

std::shared_ptr<Channel> DefaultManager::GetChannel(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = channels_.find(name);
  return it == channels_.end() ? nullptr : it->second;
}

// In these base versions registering fails, while removing succeeds and lookups find nothing. A
// manager that overrides just the counter methods and the life cycle, as NoopManager does, can
// therefore still answer every call.
Result<std::shared_ptr<OnlineMap>> Manager::RegisterOnlineMap(const std::string&) {
  return Error::New("not implemented");
}
Error Manager::UnregisterOnlineMap(const std::string&) { return {}; }
std::shared_ptr<OnlineMap> Manager::GetOnlineMap(const std::string&) const { return nullptr; }
std::vector<std::string> Manager::GetAllOnlineUsers() const { return {}; }
Result<std::shared_ptr<Channel>> Manager::RegisterChannel(const std::string&) { return Error::New("not implemented"); }
Error Manager::UnregisterChannel(const std::string&) { return {}; }
std::shared_ptr<Channel> Manager::GetChannel(const std::string&) const { return nullptr; }

// With NoopManager the lookup gives null and the registration then fails, so the caller receives
// an error rather than a null counter.
Result<std::shared_ptr<Counter>> GetOrRegisterCounter(Manager& m, const std::string& name) {
  if (auto c = m.GetCounter(name)) return c;
  return m.RegisterCounter(name);
}

Result<std::shared_ptr<OnlineMap>> GetOrRegisterOnlineMap(Manager& m, const std::string& name) {
  if (auto o = m.GetOnlineMap(name)) return o;
  return m.RegisterOnlineMap(name);
}

// On a running DefaultManager, a channel created by this call has already been started when it is
// returned.
Result<std::shared_ptr<Channel>> GetOrRegisterChannel(Manager& m, const std::string& name) {
  if (auto c = m.GetChannel(name)) return c;
  return m.RegisterChannel(name);
}

}  // namespace tessik::stats
