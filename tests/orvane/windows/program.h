// The programs these tests start, as Windows names them: the build gives Linux paths, which
// Wine shows on drive Z:.
#pragma once

#include <string>

namespace wintest {

inline std::string windowsPath(std::string p) {
  if (!p.empty() && p[0] == '/') {
    for (char& c : p)
      if (c == '/') c = '\\';
    p = "Z:" + p;
  }
  return p;
}

inline std::string orvaneExe() { return windowsPath(ORVANE_EXE); }
inline std::string orvaneNewerExe() { return windowsPath(ORVANE_NEWER_EXE); }

}  // namespace wintest
