// Keywords are inserted and domains scanned from their last byte, so a hit near the end of a
// name (where the distinguishing labels are) is found first.
#include "tessik/common/strmatcher/ac_automaton.h"

#include <deque>

namespace tessik::strmatcher {
namespace {

constexpr std::array<std::int8_t, 256> makeSymbolTable() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<std::int8_t>(c - 'a');
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = static_cast<std::int8_t>(c - 'A');
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::int8_t>(26 + c - '0');
  constexpr std::string_view specials = "!$&'()*+,;=:%-._~";
  for (std::size_t i = 0; i < specials.size(); ++i)
    t[static_cast<unsigned char>(specials[i])] = static_cast<std::int8_t>(36 + i);
  return t;
}

constexpr auto kSymbols = makeSymbolTable();
static_assert(36 + 17 == kAlphabetSize);

}  // namespace

int SymbolOf(unsigned char c) { return kSymbols[c]; }

ACAutomaton::ACAutomaton() {
  next_.emplace_back();
  next_.back().fill(-1);
  fail_.push_back(0);
  ends_.push_back(false);
}

bool ACAutomaton::Add(std::string_view keyword) {
  for (unsigned char c : keyword) {
    if (SymbolOf(c) < 0) return false;
  }
  std::int32_t node = 0;
  for (auto it = keyword.rbegin(); it != keyword.rend(); ++it) {
    int sym = SymbolOf(static_cast<unsigned char>(*it));
    if (next_[node][sym] < 0) {
      next_[node][sym] = static_cast<std::int32_t>(next_.size());
      next_.emplace_back();
      next_.back().fill(-1);
      fail_.push_back(0);
      ends_.push_back(false);
    }
    node = next_[node][sym];
  }
  ends_[node] = true;
  return true;
}

void ACAutomaton::Build() {
  // Breadth-first: every state's failure target is shallower, so it is complete when needed.
  std::deque<std::int32_t> queue;
  for (auto& target : next_[0]) {
    if (target < 0) {
      target = 0;
    } else {
      fail_[target] = 0;
      queue.push_back(target);
    }
  }
  while (!queue.empty()) {
    std::int32_t node = queue.front();
    queue.pop_front();
    if (ends_[fail_[node]]) ends_[node] = true;
    for (int sym = 0; sym < kAlphabetSize; ++sym) {
      std::int32_t child = next_[node][sym];
      std::int32_t viaFail = next_[fail_[node]][sym];
      if (child < 0) {
        next_[node][sym] = viaFail;
      } else {
        fail_[child] = viaFail;
        queue.push_back(child);
      }
    }
  }
}

bool ACAutomaton::Match(std::string_view text) const {
  std::int32_t node = 0;
  for (auto it = text.rbegin(); it != text.rend(); ++it) {
    auto c = static_cast<unsigned char>(*it);
    if (c >= 127) return false;
    int sym = SymbolOf(c);
    // No keyword holds such a byte, so no match can span it: start again after it.
    if (sym < 0) {
      node = 0;
      continue;
    }
    std::int32_t to = next_[node][sym];
    node = to < 0 ? 0 : to;  // before Build, missing edges fall back to the root
    if (ends_[node]) return true;
  }
  return false;
}

}  // namespace tessik::strmatcher
