// The message shown where the program cannot go on.
#pragma once

#include <string>

namespace platform {

// A modal information dialog captioned "Orvane" when a display is available, else the text on
// standard error. Returns when the user has closed it.
void msgBox(const std::string& text);

}  // namespace platform
