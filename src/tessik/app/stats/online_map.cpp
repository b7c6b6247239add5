// OnlineMap.
#include "tessik/app/stats/online_map.h"

namespace tessik::stats {

// Counts open connections per address under one lock. The first AddIP creates an entry, later ones
// raise its count and renew its time, and each needs one matching RemoveIP.
void OnlineMap::AddIP(const std::string& ip) {
  std::lock_guard lock(mu_);
  Entry& e = ips_[ip];
  ++e.connections;
  e.lastSeen = Clock::now();
}

void OnlineMap::RemoveIP(const std::string& ip) {
  std::lock_guard lock(mu_);
  auto it = ips_.find(ip);
  if (it == ips_.end()) return;
  // After two adds, one removal leaves 1 and the address online; the next reaches 0 and erases it.
  // No entry stays at 0, so the unsigned count cannot wrap and Count can return the map's size.
  if (--it->second.connections == 0) ips_.erase(it);
}

std::size_t OnlineMap::Count() const {
  std::lock_guard lock(mu_);
  return ips_.size();
}

std::vector<std::string> OnlineMap::List() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(ips_.size());
  for (const auto& [ip, e] : ips_) out.push_back(ip);
  return out;
}

std::map<std::string, OnlineMap::Clock::time_point> OnlineMap::IPTimeMap() const {
  std::lock_guard lock(mu_);
  std::map<std::string, Clock::time_point> out;
  for (const auto& [ip, e] : ips_) out.emplace(ip, e.lastSeen);
  return out;
}

}  // namespace tessik::stats
