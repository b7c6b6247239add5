// Whether the program can show windows, or runs headless (no display, or ORVANE_HEADLESS=1).
#pragma once

namespace platform {

bool HeadlessRequested();
bool DisplayAvailable();  // a display is named in the environment and headless is not requested

}  // namespace platform
