// The "/" route: the page with the token and the bridge shim written into it, and the other
// embedded files, all with Cache-Control "no-store".
#pragma once

#include <string>

#include "orvane/server/ui_server.h"

namespace orvane {

// The page: index.html with its `<script src="app.js"></script>` replaced by the token, the
// inlined win-shim.js and then the same app.js tag.
std::string renderPage(const std::string& runToken);

// Answers a request of the "/" route (everything outside "/bridge/").
UiResponse servePageRoute(const UiRequest& req, const std::string& runToken);

// The content type of an embedded file, from its extension.
std::string contentTypeFor(const std::string& path);

// The whole router: "/bridge/..." to the bridge, everything else to the page route.
UiHandler makeRouter();

// The router's look at a request head: bridge requests without this run's token (or not POST)
// are refused before their body is read.
UiGate makeGate();

}  // namespace orvane
