// Free-lists of byte arrays in four size classes (2 KiB, 8 KiB, 32 KiB, 128 KiB), shared by
// every thread; the 8 KiB class is where every Buffer's storage comes from.
#pragma once

#include <cstdint>

namespace tessik::buf::pool {

inline constexpr std::int32_t kTierSizes[] = {2048, 8192, 32768, 131072};

struct Block {
  std::uint8_t* data = nullptr;
  std::int32_t cap = 0;
};

// The first tier whose size is >= n, or a fresh array of exactly n beyond the largest tier.
Block Alloc(std::int32_t n);
// Into the largest tier whose size is <= cap (arrays below the smallest tier are freed).
void Free(Block b);

// Count of arrays made fresh from the heap since start (for benchmarks and tests).
std::uint64_t FreshAllocations();

}  // namespace tessik::buf::pool
