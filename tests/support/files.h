// Small file helpers shared by tests.
#pragma once

#include <string>

namespace orvane::testing {

// The whole file as bytes; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);

}  // namespace orvane::testing
