// Reader for the committed vector files in data/: blank-line separated records of "name = value".
#pragma once

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace orvane::crypto::test {

using Record = std::map<std::string, std::string>;

inline std::vector<Record> ReadVectors(const std::string& name) {
  std::istringstream in(ReadDataFile(name));
  std::vector<Record> out(1);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) {
      if (!out.back().empty()) out.emplace_back();
      continue;
    }
    const auto eq = line.find(" = ");
    if (eq != std::string::npos) out.back()[line.substr(0, eq)] = line.substr(eq + 3);
  }
  if (out.back().empty()) out.pop_back();
  return out;
}

inline Bytes Field(const Record& r, const std::string& key) {
  return H(r.at(key));
}
inline std::size_t Number(const Record& r, const std::string& key) {
  return std::stoul(r.at(key));
}

}  // namespace orvane::crypto::test
