// Reads "name: hex" files of test vectors from the test data folder.
#pragma once

#include <fstream>
#include <map>
#include <string>

#include "tls/wire.h"

namespace orvane::tls::testing {

inline Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

inline std::map<std::string, Bytes> LoadVectors(const std::string& file) {
  std::map<std::string, Bytes> out;
  std::ifstream in(std::string(ORVANE_TEST_DATA_DIR) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    out[line.substr(0, colon)] = FromHex(line.substr(line.find_first_not_of(' ', colon + 1)));
  }
  return out;
}

inline Bytes Concat(std::initializer_list<ByteSpan> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace orvane::tls::testing
