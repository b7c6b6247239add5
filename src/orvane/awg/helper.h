// The AmneziaWG helper process: written from the copy the executable carries, given its
// configuration, started, and proven ready on 127.0.0.1:10818; ended on every core stop.
// startAWG and stopAWG run under the connection lock (or in the single-task test mode).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "orvane/awg/awg.h"

namespace orvane::awg {

// The helper the executable carries; empty in a build without one.
std::span<const uint8_t> awgExe();

// The failure of a helper that could not be shown ready (never listened, ended, or the port
// was another program's).
inline constexpr char kStartFailed[] = "awg_start_failed";

// Stops any helper, ends a stray one of an earlier run (only when the pid file names a process
// running our helper file in the data folder), writes the helper when its bytes differ and the
// configuration, starts the helper and waits for its port. The error text, or none when ready.
std::optional<std::string> startAWG(const Server& server, const std::string& uuid, const std::string& host);

// Ends the helper this process started, if any.
void stopAWG();

// The helper this process runs now (0: none); for the tests.
int helperPid();

}  // namespace orvane::awg
