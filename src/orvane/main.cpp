// Process entry of Orvane.
#include <cstdio>

#include "orvane/version.h"

int main(int argc, char** argv) {
  std::printf("Orvane %s\n", orvane::kVersion);
  return 0;
}
