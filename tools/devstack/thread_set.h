// The threads of one server's connections: reaped as they finish and joined when the server
// stops, so no connection thread (nor OpenSSL's per-thread state in it) outlives its server.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace devstack {

class ThreadSet {
 public:
  ThreadSet() = default;
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;
  ~ThreadSet() { JoinAll(); }

  // Runs fn on a new thread; threads that finished meanwhile are joined first.
  void Start(std::function<void()> fn) {
    reap();
    std::lock_guard lock(mu_);
    std::uint64_t id = next_++;
    threads_[id] = std::thread([this, id, fn = std::move(fn)] {
      fn();
      std::lock_guard done(mu_);
      finished_.push_back(id);
    });
  }

  // Joins every thread; never call it from one of them.
  void JoinAll() {
    std::map<std::uint64_t, std::thread> all;
    {
      std::lock_guard lock(mu_);
      all.swap(threads_);
      finished_.clear();
    }
    for (auto& [id, t] : all) t.join();
  }

 private:
  void reap() {
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mu_);
      for (auto id : finished_) {
        auto it = threads_.find(id);
        if (it == threads_.end()) continue;
        done.push_back(std::move(it->second));
        threads_.erase(it);
      }
      finished_.clear();
    }
    for (auto& t : done) t.join();
  }

  std::mutex mu_;
  std::map<std::uint64_t, std::thread> threads_;
  std::vector<std::uint64_t> finished_;
  std::uint64_t next_ = 0;
};

}  // namespace devstack
