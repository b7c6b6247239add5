// Helpers shared by the crypto tests: hex literals and the data folder.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "crypto/encoding.h"

namespace orvane::crypto::test {

inline Bytes H(std::string_view hex) {
  auto b = HexDecode(hex);
  if (!b) throw std::runtime_error("bad hex literal in test");
  return *b;
}

inline std::string ReadDataFile(const std::string& name) {
  std::ifstream in(std::string(ORVANE_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace orvane::crypto::test
