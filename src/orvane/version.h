// The program version, shared by the bridge, the API user agent, the updater and the update probe.
#pragma once

namespace orvane {
// "1.0.26". Defined weakly in version.cpp, so a build with a higher version (the update tests'
// newer program) can link its own definition over the library's.
extern const char kVersion[];
}
