// All domain entries of one routing rule in one structure: full and domain names in a two-level
// minimal perfect hash table, keywords in an automaton, regular expressions (RE2) compiled once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tessik/common/errors/error.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace tessik::strmatcher {

enum class MatcherType { Full, Domain, Keyword, Regex };

class ACAutomaton;

// The rolling hash of the table: from the last byte to the first, h = h * 16777619 + byte.
std::uint32_t RollingHash(std::string_view s);

class MphMatcherGroup {
 public:
  MphMatcherGroup();
  MphMatcherGroup(MphMatcherGroup&&) noexcept;
  MphMatcherGroup& operator=(MphMatcherGroup&&) noexcept;
  ~MphMatcherGroup();

  // Adds one entry; an error (the entry is left out) for a regular expression that does not
  // compile or a keyword with a byte the automaton does not know.
  Error Add(MatcherType type, std::string_view value);
  // Lays out the table; call once after the last Add and before Match.
  void Build();
  // `domain` must already be lower case.
  bool Match(std::string_view domain) const;

 private:
  bool lookup(std::uint32_t h, std::string_view s) const;

  std::unique_ptr<ACAutomaton> ac_;
  std::vector<std::unique_ptr<re2::RE2>> regexes_;
  std::vector<std::string> rules_;
  std::vector<std::uint32_t> level0_;
  std::uint32_t level0Mask_ = 0;
  std::vector<std::uint32_t> level1_;
  std::uint32_t level1Mask_ = 0;
  std::vector<std::string> overflow_;  // keys no seed could place (not seen in practice)
  std::vector<std::pair<std::string, std::uint32_t>> ruleMap_;  // dropped by Build
};

}  // namespace tessik::strmatcher
