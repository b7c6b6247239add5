// The updater's application side: the process-wide update state under `updMu`, the manifest
// check that fills it, the object the page polls, and the bridge commands.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "orvane/upd/manifest.h"

namespace orvane {

class CommandTable;

// The outcome of an update attempt, handed to the page once.
struct UpdateResult {
  bool ok = false;
  std::string from, to, error;
  int64_t at = 0;
};

// Held only for short reads and writes, never across the network.
extern std::mutex updMu;
extern std::string updPhase;  // idle checking available none downloading verifying restarting error
extern std::string updErr;
extern int64_t updDone, updTotal;
extern std::optional<upd::Entry> updEntry;
extern int64_t updAt;  // Unix seconds of the last successful check, 0 before
extern std::optional<UpdateResult> updResult;

// Sets the phase and the error code together.
void setPhase(const std::string& phase, const std::string& code);

// The check: refused while one runs or an install is under way, and without `force` within
// 60 s of the last successful check unless the last check failed. Blocks for the fetch.
void updCheck(bool force);

// The `updateState` object; hands out and clears a pending result.
nlohmann::json updState();

// Adds updateCheck and updateStart (each started as a task) and updateState.
void addUpdateCommands(CommandTable& table);

}  // namespace orvane
