// The install side of the updater: the start of an install (download, unpack, probe of the new
// program), the hand-over to the installer, the installer mode itself, and what every start does
// about earlier attempts (the result file, the clean-up of leftovers, the confirmation).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "orvane/upd/apply.h"

namespace orvane {

// The per-user install place used when the running program's folder is not writable:
// $LOCALAPPDATA (else the "Local" folder beside the data folder's parent) /Programs/Orvane/Orvane.exe.
std::string userInstallPath();

// The install start (the bridge command updateStart runs it as a task). Ends the process when
// the installer has started; otherwise returns with the phase "error" or untouched (refused).
void updStart();

// The hand-over's start of the installer: newFile must still hash to exeSha; values are the
// installer's (target, pid, nonce, sha, from, to[, oldExe]) with the nonce made here from the
// cryptographic random source. The error code ("bad_hash", "start_failed"), empty when started.
std::string startInstaller(const std::string& newFile, const std::string& exeSha, std::vector<std::string> values);

// Writes update-result.json (owner-only) in the data folder and logs it.
void writeResult(const upd::Result& r);

// Removes the update's work files and the leftovers of earlier swaps next to `program` (the
// running executable). Files of an install that runs at this moment are left alone.
void cleanLeftovers(const std::string& program);

// Desktop and application-menu entries for the program at `program`.
bool makeShortcuts(const std::string& program);

// How long after a start the leftovers are removed (90 s; tests shorten it).
void setCleanupDelayForTest(std::chrono::milliseconds delay);

}  // namespace orvane
