// Small file helpers shared by tests (see files.h).
#include "support/files.h"

#include <fstream>
#include <sstream>

namespace orvane::testing {

std::string ReadWholeFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace orvane::testing
