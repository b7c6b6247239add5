// Keyword (substring) matcher for domain names: an Aho-Corasick automaton over reversed texts,
// on the 53 symbols a host name can hold, with letters folded to one case.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tessik::strmatcher {

inline constexpr int kAlphabetSize = 53;

// The symbol of a byte, or -1 for a byte outside the alphabet.
int SymbolOf(unsigned char c);

class ACAutomaton {
 public:
  ACAutomaton();
  // False (and nothing added) when the keyword holds a byte outside the alphabet.
  bool Add(std::string_view keyword);
  // Completes the transitions; Match before Build only finds keywords along the plain trie.
  void Build();
  // True when some keyword occurs in `text`. A byte of value 127 or above ends the scan.
  bool Match(std::string_view text) const;

 private:
  std::vector<std::array<std::int32_t, kAlphabetSize>> next_;
  std::vector<std::int32_t> fail_;
  std::vector<bool> ends_;
};

}  // namespace tessik::strmatcher
