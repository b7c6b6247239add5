#include "tessik/common/strmatcher/mph_matcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessik/common/strmatcher/ac_automaton.h"

namespace tessik::strmatcher {
namespace {

struct Entry {
  MatcherType type;
  std::string value;
};

MphMatcherGroup build(const std::vector<Entry>& entries) {
  MphMatcherGroup g;
  for (const auto& e : entries) EXPECT_FALSE(g.Add(e.type, e.value)) << e.value;
  g.Build();
  return g;
}

TEST(MphMatcherGroup, MatchesByKind) {
  struct Case {
    std::vector<Entry> entries;
    std::string domain;  // already lower case, as the domain condition hands it over
    bool want;
  };
  const Case cases[] = {
      {{{MatcherType::Domain, "ru"}}, "a.ru", true},
      {{{MatcherType::Domain, "ru"}}, "ru", true},
      {{{MatcherType::Domain, "ru"}}, "b.c.ru", true},
      {{{MatcherType::Domain, "ru"}}, "ru.test", false},
      {{{MatcherType::Domain, "ru"}}, "xru", false},
      {{{MatcherType::Domain, "ru"}}, "a.ru.", false},
      {{{MatcherType::Domain, "Example.COM"}}, "www.example.com", true},
      {{{MatcherType::Full, "a.b"}}, "a.b", true},
      {{{MatcherType::Full, "a.b"}}, "x.a.b", false},
      {{{MatcherType::Keyword, "goo"}}, "www.goo.test", true},
      {{{MatcherType::Keyword, "GOO"}}, "www.goo.test", true},
      {{{MatcherType::Keyword, "goo"}}, "www.go.test", false},
      {{{MatcherType::Keyword, "ab"}, {MatcherType::Keyword, "b.c"}}, "xb.cx", true},
      {{{MatcherType::Keyword, "test"}}, "te\x01st", false},
      {{{MatcherType::Keyword, "goo"}}, "\xd0\xb0.goo", true},   // found before the high byte
      {{{MatcherType::Keyword, "goo"}}, "goo.\xd0\xb0", false},  // the high byte ends the scan
      {{{MatcherType::Regex, "^a+\\.test$"}}, "aaa.test", true},
      {{{MatcherType::Regex, "^a+\\.test$"}}, "baa.test", false},
      {{{MatcherType::Regex, "oo"}}, "xoox", true},
      {{{MatcherType::Domain, "a.test"}, {MatcherType::Regex, "zz"}}, "zz.other", true},
      {{}, "empty___", true},  // the placeholder key of a table without names
      {{}, "a.test", false},
  };
  for (const auto& c : cases) {
    auto g = build(c.entries);
    EXPECT_EQ(g.Match(c.domain), c.want) << c.domain;
  }
}

TEST(MphMatcherGroup, LargeTableFindsEveryKeyAndNothingElse) {
  MphMatcherGroup g;
  for (int i = 0; i < 5000; ++i) ASSERT_FALSE(g.Add(MatcherType::Domain, "site" + std::to_string(i) + ".test"));
  for (int i = 0; i < 2000; ++i) ASSERT_FALSE(g.Add(MatcherType::Full, "full" + std::to_string(i) + ".test"));
  g.Build();
  for (int i = 0; i < 5000; ++i) {
    EXPECT_TRUE(g.Match("site" + std::to_string(i) + ".test"));
    EXPECT_TRUE(g.Match("www.site" + std::to_string(i) + ".test"));
    EXPECT_FALSE(g.Match("xsite" + std::to_string(i) + ".test"));
  }
  for (int i = 0; i < 2000; ++i) {
    EXPECT_TRUE(g.Match("full" + std::to_string(i) + ".test"));
    EXPECT_FALSE(g.Match("www.full" + std::to_string(i) + ".test"));
  }
  EXPECT_FALSE(g.Match("test"));
  EXPECT_FALSE(g.Match(""));
}

TEST(MphMatcherGroup, RefusesWhatCannotBeUsed) {
  MphMatcherGroup g;
  EXPECT_TRUE(g.Add(MatcherType::Regex, "(unclosed"));
  EXPECT_TRUE(g.Add(MatcherType::Keyword, "\xd1\x80\xd1\x84"));  // bytes above 127
  EXPECT_TRUE(g.Add(MatcherType::Keyword, "a b"));
  g.Build();
  EXPECT_FALSE(g.Match("(unclosed"));
  EXPECT_FALSE(g.Match("\xd1\x80\xd1\x84"));
}

TEST(RollingHash, DotPrefixExtendsTheHash) {
  EXPECT_EQ(RollingHash(".example"), RollingHash("example") * 16777619u + '.');
}

TEST(ACAutomaton, AlphabetHasFiftyThreeSymbols) {
  int known = 0;
  for (int c = 0; c < 256; ++c) {
    int s = SymbolOf(static_cast<unsigned char>(c));
    ASSERT_LT(s, kAlphabetSize);
    if (s >= 0) ++known;
  }
  EXPECT_EQ(known, 26 * 2 + 10 + 17);
  EXPECT_EQ(SymbolOf('A'), SymbolOf('a'));
  EXPECT_LT(SymbolOf(0xff), 0);
}

}  // namespace
}  // namespace tessik::strmatcher
