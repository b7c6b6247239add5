// The service API client behind the bridge command `api`: one HTTPS request to the service
// with the fixed headers and the stored session cookie, answered as the result object
// {status, data | text | error}. Never fails: every failure is folded into the result.
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "orvane/http_clients.h"

namespace orvane {

class CommandTable;

inline constexpr size_t kApiBodyLimit = 4 * 1024 * 1024;
inline constexpr int kApiMaxRedirects = 10;

nlohmann::json apiCall(const std::string& method, const std::string& path, const std::string& body);

// Sends a prepared request through the tunnel's HTTP listener while the core runs, and
// directly when the core is off or the tunnel gave no response.
HttpResponse siteDo(const HttpRequest& request);

// Adds the bridge command `api` (text 0 method, text 1 path, text 2 body).
void addApiCommands(CommandTable& table);

}  // namespace orvane
