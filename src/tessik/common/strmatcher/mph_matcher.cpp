// The second level uses a seeded 64-bit hash; the table is built and probed in this process only,
// so any well-mixed hash serves. One probe per dot of a name plus one for the whole name.
#include "tessik/common/strmatcher/mph_matcher.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "tessik/common/strmatcher/ac_automaton.h"

namespace tessik::strmatcher {
namespace {

constexpr std::uint32_t kPrime = 16777619;
// Seeds tried per bucket before its keys go to the overflow list.
constexpr std::uint32_t kMaxSeed = 1u << 16;

std::uint64_t seededHash(std::string_view s, std::uint32_t seed) {
  std::uint64_t h = 0xcbf29ce484222325ull ^ (static_cast<std::uint64_t>(seed) * 0x9e3779b97f4a7c15ull);
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

// 1 for v <= 1, else the smallest power of two strictly greater than v.
std::uint32_t tableSize(std::size_t v) {
  if (v <= 1) return 1;
  std::uint32_t p = 1;
  while (p <= v) p <<= 1;
  return p;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::uint32_t RollingHash(std::string_view s) {
  std::uint32_t h = 0;
  for (auto it = s.rbegin(); it != s.rend(); ++it) h = h * kPrime + static_cast<unsigned char>(*it);
  return h;
}

MphMatcherGroup::MphMatcherGroup() = default;
MphMatcherGroup::MphMatcherGroup(MphMatcherGroup&&) noexcept = default;
MphMatcherGroup& MphMatcherGroup::operator=(MphMatcherGroup&&) noexcept = default;
MphMatcherGroup::~MphMatcherGroup() = default;

Error MphMatcherGroup::Add(MatcherType type, std::string_view value) {
  switch (type) {
    case MatcherType::Keyword:
      if (!ac_) ac_ = std::make_unique<ACAutomaton>();
      if (!ac_->Add(value)) return errors::New("keyword holds a byte that no domain name can hold");
      return {};
    case MatcherType::Regex: {
      RE2::Options options;
      options.set_log_errors(false);
      auto re = std::make_unique<re2::RE2>(re2::StringPiece(value.data(), value.size()), options);
      if (!re->ok()) return errors::New(re->error());
      regexes_.push_back(std::move(re));
      return {};
    }
    case MatcherType::Full: {
      std::string v = lower(value);
      std::uint32_t h = RollingHash(v);
      ruleMap_.emplace_back(std::move(v), h);
      return {};
    }
    case MatcherType::Domain: {
      std::string v = lower(value);
      std::uint32_t h = RollingHash(v);
      ruleMap_.emplace_back("." + v, h * kPrime + '.');
      ruleMap_.emplace_back(std::move(v), h);
      return {};
    }
  }
  return errors::New("unsupported domain type");
}

void MphMatcherGroup::Build() {
  if (ac_) ac_->Build();
  if (ruleMap_.empty()) ruleMap_.emplace_back("empty___", RollingHash("empty___"));
  std::sort(ruleMap_.begin(), ruleMap_.end());
  ruleMap_.erase(std::unique(ruleMap_.begin(), ruleMap_.end()), ruleMap_.end());

  const std::size_t k = ruleMap_.size();
  level0_.assign(tableSize(k / 4), 0);
  level0Mask_ = static_cast<std::uint32_t>(level0_.size() - 1);
  level1_.assign(tableSize(k), 0);
  level1Mask_ = static_cast<std::uint32_t>(level1_.size() - 1);

  std::vector<std::vector<std::uint32_t>> buckets(level0_.size());
  rules_.reserve(k);
  for (auto& [key, h] : ruleMap_) {
    buckets[h & level0Mask_].push_back(static_cast<std::uint32_t>(rules_.size()));
    rules_.push_back(std::move(key));
  }
  std::vector<std::uint32_t> order(buckets.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return buckets[a].size() > buckets[b].size(); });

  std::vector<bool> taken(level1_.size(), false);
  std::vector<std::uint32_t> slots;
  for (std::uint32_t b : order) {
    const auto& bucket = buckets[b];
    if (bucket.empty()) break;
    bool placed = false;
    for (std::uint32_t seed = 0; seed < kMaxSeed && !placed; ++seed) {
      slots.clear();
      placed = true;
      for (std::uint32_t idx : bucket) {
        auto slot = static_cast<std::uint32_t>(seededHash(rules_[idx], seed) & level1Mask_);
        if (taken[slot]) {
          placed = false;
          break;
        }
        taken[slot] = true;
        slots.push_back(slot);
      }
      if (!placed) {
        for (std::uint32_t s : slots) taken[s] = false;
        continue;
      }
      level0_[b] = seed;
      for (std::size_t i = 0; i < bucket.size(); ++i) level1_[slots[i]] = bucket[i];
    }
    if (!placed) {
      for (std::uint32_t idx : bucket) overflow_.push_back(rules_[idx]);
    }
  }
  ruleMap_.clear();
  ruleMap_.shrink_to_fit();
}

bool MphMatcherGroup::lookup(std::uint32_t h, std::string_view s) const {
  std::uint32_t seed = level0_[h & level0Mask_];
  std::uint32_t slot = static_cast<std::uint32_t>(seededHash(s, seed) & level1Mask_);
  if (rules_[level1_[slot]] == s) return true;
  return !overflow_.empty() && std::find(overflow_.begin(), overflow_.end(), s) != overflow_.end();
}

bool MphMatcherGroup::Match(std::string_view domain) const {
  if (rules_.empty()) return false;  // not built
  std::uint32_t h = 0;
  for (std::size_t i = domain.size(); i-- > 0;) {
    auto c = static_cast<unsigned char>(domain[i]);
    h = h * kPrime + c;
    if (c == '.' && lookup(h, domain.substr(i))) return true;
  }
  if (lookup(h, domain)) return true;
  if (ac_ && ac_->Match(domain)) return true;
  for (const auto& re : regexes_) {
    if (re2::RE2::PartialMatch(re2::StringPiece(domain.data(), domain.size()), *re)) return true;
  }
  return false;
}

}  // namespace tessik::strmatcher
