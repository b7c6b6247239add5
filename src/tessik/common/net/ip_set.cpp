// Ranges rather than a prefix trie: the sets are small, merged once and only read afterwards.
#include "tessik/common/net/ip_set.h"

#include <algorithm>

namespace tessik::net {
namespace {

// Stores prefixes as inclusive integer ranges and answers membership by binary search. AddPrefix
// appends ranges in any order, Build sorts and merges them, and the lookups depend on that result,
// so Build has to run between the last AddPrefix and the first query. Contains turns address bytes
// into an integer and picks the family to search.
template <class T>
void mergeRanges(std::vector<std::pair<T, T>>& ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<T, T>> out;
  for (const auto& r : ranges) {
    // Overlapping and adjacent ranges join.
    if (!out.empty() && (r.first <= out.back().second || r.first - 1 == out.back().second)) {
      out.back().second = std::max(out.back().second, r.second);
    } else {
      out.push_back(r);
    }
  }
  ranges = std::move(out);
}

// Finds the first range starting after ip and steps back one. As ranges are sorted and disjoint,
// only that one can hold ip.
template <class T>
bool inRanges(const std::vector<std::pair<T, T>>& ranges, T ip) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), ip,
                             [](T v, const std::pair<T, T>& r) { return v < r.first; });
  if (it == ranges.begin()) return false;
  --it;
  return ip <= it->second;
}

// 255 marks an empty family; a plain max would never leave it.
std::uint32_t updateMax(std::uint32_t current, std::uint32_t prefix) {
  return current == 255 ? prefix : std::max(current, prefix);
}

}  // namespace

Error IPSet::AddPrefix(std::span<const std::uint8_t> addr, std::uint32_t prefix) {
  if (addr.size() == 4) {
    if (prefix > 32) return errors::New("invalid IPv4 prefix length ", prefix);
    std::uint32_t ip = 0;
    for (auto b : addr) ip = (ip << 8) | b;
    std::uint32_t hostMask = prefix == 0 ? 0xffffffffu : (prefix == 32 ? 0u : (0xffffffffu >> prefix));
    v4_.emplace_back(ip & ~hostMask, ip | hostMask);
    max4_ = updateMax(max4_, prefix);
    return {};
  }
  if (addr.size() == 16) {
    if (prefix > 128) return errors::New("invalid IPv6 prefix length ", prefix);
    Uint128 ip = 0;
    for (auto b : addr) ip = (ip << 8) | b;
    Uint128 all = ~static_cast<Uint128>(0);
    Uint128 hostMask = prefix == 0 ? all : (prefix == 128 ? 0 : (all >> prefix));
    v6_.emplace_back(ip & ~hostMask, ip | hostMask);
    max6_ = updateMax(max6_, prefix);
    return {};
  }
  return errors::New("invalid IP length ", addr.size());
}

void IPSet::Build() {
  mergeRanges(v4_);
  mergeRanges(v6_);
}

bool IPSet::ContainsV4(std::uint32_t ip) const { return inRanges(v4_, ip); }
bool IPSet::ContainsV6(Uint128 ip) const { return inRanges(v6_, ip); }

bool IPSet::Contains(const Address& a) const {
  if (!a.IsIP()) return false;
  auto bytes = a.IP();
  if (bytes.size() == 16) {
    bool mapped = std::all_of(bytes.begin(), bytes.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
                  bytes[10] == 0xff && bytes[11] == 0xff;
    if (!mapped) {
      Uint128 ip = 0;
      for (auto b : bytes) ip = (ip << 8) | b;
      return ContainsV6(ip);
    }
    // Only the last four bytes matter for a mapped address, which is looked up in the IPv4 ranges
    // alone.
    bytes = bytes.subspan(12);
  }
  std::uint32_t ip = 0;
  for (auto b : bytes) ip = (ip << 8) | b;
  return ContainsV4(ip);
}

}  // namespace tessik::net
