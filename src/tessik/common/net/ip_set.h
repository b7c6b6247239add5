// A set of IP prefixes answering containment: IPv4 and IPv6 kept apart as sorted, merged
// address ranges, each looked up by one binary search.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "tessik/common/errors/error.h"
#include "tessik/common/net/address.h"

namespace tessik::net {

using Uint128 = unsigned __int128;

class IPSet {
 public:
  // Adds addr/prefix with the host bits ignored: 4 bytes IPv4, 16 bytes IPv6 (an IPv4-mapped
  // prefix stays IPv6). Another length or a prefix beyond 32/128 is an error and adds nothing.
  Error AddPrefix(std::span<const std::uint8_t> addr, std::uint32_t prefix);
  // Sorts and merges the ranges; call once after the last AddPrefix.
  void Build();

  // An IPv4-mapped IPv6 address counts as IPv4; a domain address is never contained.
  bool Contains(const Address& a) const;
  bool ContainsV4(std::uint32_t ip) const;
  bool ContainsV6(Uint128 ip) const;

  bool Empty() const { return v4_.empty() && v6_.empty(); }
  // The longest prefix length present per family, 255 when the family is empty.
  std::uint32_t Max4() const { return max4_; }
  std::uint32_t Max6() const { return max6_; }

 private:
  std::vector<std::pair<std::uint32_t, std::uint32_t>> v4_;  // inclusive ranges
  std::vector<std::pair<Uint128, Uint128>> v6_;
  std::uint32_t max4_ = 255;
  std::uint32_t max6_ = 255;
};

}  // namespace tessik::net
