// Hands an address to the user's default browser, or opens the system's proxy settings.
#pragma once

#include <string>

namespace platform {

// Opens url in the default browser, only when it is a well-formed https address; the address
// travels as one argument of the opener, never through a shell. Does not wait.
bool OpenHttpsUrl(const std::string& url);

// Whether url is an https address that OpenHttpsUrl would pass on.
bool IsOpenableHttpsUrl(const std::string& url);

// Opens the desktop's network proxy settings, where the desktop has such a page.
bool OpenProxySettings();

}  // namespace platform
