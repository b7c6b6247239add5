// Where the program keeps its files and what it knows about itself: per-user folders,
// the running executable and the computer's name.
#pragma once

#include <string>

namespace platform {

// The per-user configuration folder (XDG_CONFIG_HOME, else ~/.config); empty when unknown.
std::string userConfigDir();

// A per-user folder for run-time files such as the single-instance lock
// (XDG_RUNTIME_DIR, else the configuration folder); empty when unknown.
std::string runtimeDir();

// The running executable with symbolic links resolved; the unresolved path when resolution
// fails; empty when even that is unknown.
std::string exePath();

// The computer's host name; empty when it cannot be read.
std::string hostName();

}  // namespace platform
