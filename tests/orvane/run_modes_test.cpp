// Run modes are picked by the exact number of arguments and the whole first argument.
#include <gtest/gtest.h>

#include "orvane/run_modes.h"

namespace orvane {
namespace {

// Each row goes through chooseMode, which must return both the mode and the update marker; two
// direct calls then check the values it collects. Near misses, such as one argument too few or too
// many, a longer name or upper case, must fall back to kInteractive.
TEST(RunModes, ExactArgumentCounts) {
  using V = std::vector<std::string>;
  struct Case {
    V args;
    RunMode mode;
    // Non-empty just for "--updated" with one argument: that row stays kInteractive and carries
    // "n0nce" in updMarker.
    std::string marker;
  } cases[] = {
      {{}, RunMode::kInteractive, ""},
      {{"--awgtest", "u", "out"}, RunMode::kAwgTest, ""},
      {{"--awgtest", "u"}, RunMode::kInteractive, ""},
      {{"--selftest"}, RunMode::kSelfTest, ""},
      {{"--selftest", "x"}, RunMode::kInteractive, ""},
      {{"--selftest-child", "crash"}, RunMode::kSelfTestChild, ""},
      {{"--update-probe", "/tmp/p"}, RunMode::kUpdateProbe, ""},
      {{"--update-probe"}, RunMode::kInteractive, ""},
      {{"--update-apply", "t", "1", "n", "s", "f"}, RunMode::kInteractive, ""},
      {{"--update-apply", "t", "1", "n", "s", "f", "2"}, RunMode::kUpdateApply, ""},
      {{"--update-apply", "t", "1", "n", "s", "f", "2", "old"}, RunMode::kUpdateApply, ""},
      {{"--update-apply", "t", "1", "n", "s", "f", "2", "old", "x"}, RunMode::kInteractive, ""},
      {{"--updated", "n0nce"}, RunMode::kInteractive, "n0nce"},
      {{"--updated"}, RunMode::kInteractive, ""},
      {{"--guard", "42"}, RunMode::kGuard, ""},
      {{"--guardian", "42"}, RunMode::kInteractive, ""},
      {{"--GUARD", "42"}, RunMode::kInteractive, ""},
      {{"--guard", "42", "x"}, RunMode::kInteractive, ""},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    // Names the failing row by its arguments; the row without arguments gives an empty trace.
    SCOPED_TRACE(joined);
    ModeChoice m = chooseMode(c.args);
    EXPECT_EQ(m.mode, c.mode);
    EXPECT_EQ(m.updMarker, c.marker);
  }
  // The seventh argument after "--update-apply" is optional: with six, values must still end in an
  // empty string, not in "2".
  EXPECT_EQ(chooseMode({"--update-apply", "t", "1", "n", "s", "f", "2"}).values.back(), "");
  EXPECT_EQ(chooseMode({"--update-apply", "t", "1", "n", "s", "f", "2", "old"}).values.back(), "old");
}

}  // namespace
}  // namespace orvane
