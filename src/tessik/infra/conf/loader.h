// Entry point of the configuration loader: a registry of format loaders (JSON is the one this
// program has) that turn a document into the core's runtime `Config`.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tessik/common/errors/result.h"
#include "tessik/core/config/config.h"

namespace tessik::conf {

// A document in memory, or a list of file names (which this program never passes).
using ConfigInput = std::variant<std::monostate, std::string_view, std::vector<std::string>>;

using ConfigLoader = std::function<Result<config::Config>(std::string_view bytes)>;

// Registers a loader under a format name (kept in lower case) with its file extensions.
Error RegisterConfigLoader(std::string_view name, std::vector<std::string> extensions, ConfigLoader loader);

// Loads with the loader registered under the format name ("json").
Result<config::Config> LoadConfig(std::string_view formatName, const ConfigInput& input);

// The JSON loader itself: comment filter, decode with positioned errors, build.
Result<config::Config> LoadJSONConfig(std::string_view bytes);

}  // namespace tessik::conf
