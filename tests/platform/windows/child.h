// The test executable doubles as the child that process tests start: run with
// ORVANE_TEST_CHILD=<mode> and the filter below, it does that one thing and exits.
#pragma once

#include <string>
#include <vector>

#include "platform/process.h"

namespace wintest {

inline constexpr char kChildFilter[] = "--gtest_filter=ChildMode.Run";
// Written before the child's own output, which follows byte for byte (the framework's lines
// come first).
inline constexpr char kPayloadMark[] = "@@payload@@";

// Options that start this executable as a child in the given mode, with extra arguments.
platform::SpawnOptions ChildOptions(const std::string& mode, const std::vector<std::string>& args = {});

}  // namespace wintest
