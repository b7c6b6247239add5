// OnlineMap: which client addresses a user is connected from right now ("user>>>" + email +
// ">>>online"). Each connection adds its source address and removes it when it ends; an address
// stays online while any of its connections lasts.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tessik::stats {

class OnlineMap {
 public:
  using Clock = std::chrono::system_clock;

  void AddIP(const std::string& ip);
  // Ends one connection from ip; unknown addresses are ignored.
  void RemoveIP(const std::string& ip);
  // Number of distinct addresses online.
  std::size_t Count() const;
  // The addresses online, sorted.
  std::vector<std::string> List() const;
  // Each address online with the time it was last added.
  std::map<std::string, Clock::time_point> IPTimeMap() const;

 private:
  struct Entry {
    std::size_t connections = 0;
    Clock::time_point lastSeen;
  };
  mutable std::mutex mu_;
  std::map<std::string, Entry> ips_;
};

}  // namespace tessik::stats
