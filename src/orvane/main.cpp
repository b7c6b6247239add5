// Process entry of Orvane: picks the run mode from the command line.
#include <string>
#include <vector>

#include "orvane/run_modes.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h, whose types it uses.
#include <shellapi.h>

#include "platform/windows/wide.h"

// The C runtime's argv is in the ANSI code page; paths and values arrive whole only in UTF-16.
int main() {
  int argc = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> all;
  for (int i = 0; wide && i < argc; ++i) all.push_back(platform::win::Utf8(wide[i]));
  if (wide) LocalFree(wide);
  std::string argv0 = all.empty() ? "" : all[0];
  std::vector<std::string> args(all.empty() ? all.end() : all.begin() + 1, all.end());
  return orvane::runMode(orvane::chooseMode(args), argv0);
}
#else
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return orvane::runMode(orvane::chooseMode(args), argc > 0 ? argv[0] : "");
}
#endif
