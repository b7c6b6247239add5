// The two legal pages of the service stand-in, shaped like the real ones: navigation, a
// main element with numbered sections, list items, an edition note, a footer and a script.
#pragma once

#include <string>

namespace devstack {
std::string termsPage();
std::string privacyPage();
}  // namespace devstack
