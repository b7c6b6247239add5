// The desktop clipboard.
#pragma once

#include <string>

namespace platform {

// Puts text on the clipboard; false when there is no clipboard to use (headless).
bool SetClipboardText(const std::string& text);

}  // namespace platform
