// The program version, shared by the bridge, the API user agent, the updater and the update probe.
#pragma once

namespace orvane {
inline constexpr char kVersion[] = "1.0.26";
}
