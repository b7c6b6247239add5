// Counter: a lock-free 64-bit traffic counter.
#pragma once

#include <atomic>
#include <cstdint>

namespace tessik::stats {

class Counter {
 public:
  // Returns the new value.
  std::int64_t Add(std::int64_t delta) { return v_.fetch_add(delta, std::memory_order_relaxed) + delta; }
  // Returns the previous value.
  std::int64_t Set(std::int64_t value) { return v_.exchange(value, std::memory_order_relaxed); }
  std::int64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> v_{0};
};

}  // namespace tessik::stats
