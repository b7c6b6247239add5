// Size-class pools: a small per-thread cache in front of a mutex-guarded shared list per tier,
// each bounded so an idle process gives memory back.
#include "tessik/common/buf/pool.h"

#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include "crypto/per_thread.h"

namespace tessik::buf::pool {

namespace {

constexpr int kTiers = 4;
// Per tier: arrays a thread keeps for itself, and arrays the shared list keeps.
constexpr std::size_t kLocalKeep[kTiers] = {64, 64, 8, 2};
constexpr std::size_t kSharedKeep[kTiers] = {512, 1024, 64, 16};

std::atomic<std::uint64_t> gFresh{0};

struct SharedTier {
  std::mutex mu;
  std::vector<std::uint8_t*> free;
};

std::array<SharedTier, kTiers>& shared() {
  static auto* tiers = new std::array<SharedTier, kTiers>();  // outlives every thread's cache
  return *tiers;
}

struct LocalCache {
  std::array<std::vector<std::uint8_t*>, kTiers> free;
  ~LocalCache() {
    for (int t = 0; t < kTiers; ++t) {
      for (auto* p : free[t]) giveShared(t, p);
    }
  }
  static void giveShared(int t, std::uint8_t* p) {
    auto& tier = shared()[t];
    {
      std::lock_guard lock(tier.mu);
      if (tier.free.size() < kSharedKeep[t]) {
        tier.free.push_back(p);
        return;
      }
    }
    delete[] p;
  }
};

LocalCache& local() { return orvane::crypto::PerThread<LocalCache>(); }

std::uint8_t* fresh(std::int32_t n) {
  gFresh.fetch_add(1, std::memory_order_relaxed);
  return new std::uint8_t[static_cast<std::size_t>(n)];
}

std::uint8_t* take(int t) {
  auto& l = local().free[t];
  if (!l.empty()) {
    auto* p = l.back();
    l.pop_back();
    return p;
  }
  auto& tier = shared()[t];
  {
    std::lock_guard lock(tier.mu);
    if (!tier.free.empty()) {
      auto* p = tier.free.back();
      tier.free.pop_back();
      return p;
    }
  }
  return fresh(kTierSizes[t]);
}

}  // namespace

Block Alloc(std::int32_t n) {
  if (n < 0) n = 0;
  for (int t = 0; t < kTiers; ++t) {
    if (kTierSizes[t] >= n) return {take(t), kTierSizes[t]};
  }
  return {fresh(n), n};
}

void Free(Block b) {
  if (!b.data) return;
  int tier = -1;
  for (int t = kTiers - 1; t >= 0; --t) {
    if (b.cap == kTierSizes[t]) {
      tier = t;
      break;
    }
  }
  // Arrays of other sizes (fresh oversize ones) go back to the heap: a tier holds only arrays of
  // exactly its size, so Alloc never hands out less than the tier promises.
  if (tier < 0) {
    delete[] b.data;
    return;
  }
  auto& l = local().free[tier];
  if (l.size() < kLocalKeep[tier]) {
    l.push_back(b.data);
    return;
  }
  LocalCache::giveShared(tier, b.data);
}

std::uint64_t FreshAllocations() { return gFresh.load(std::memory_order_relaxed); }

}  // namespace tessik::buf::pool
