// A new empty folder of the test's own under the system's temporary folder, on every system.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

namespace orvane::testing {

inline std::string freshDir(const std::string& tag) {
  std::random_device random;
  std::string dir = ::testing::TempDir() + "orvane-" + tag + "-" + std::to_string(random()) + std::to_string(random());
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace orvane::testing
