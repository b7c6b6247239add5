// Process entry of Orvane: picks the run mode from the command line.
#include <string>
#include <vector>

#include "orvane/run_modes.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return orvane::runMode(orvane::chooseMode(args), argc > 0 ? argv[0] : "");
}
