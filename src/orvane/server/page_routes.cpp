// Serving the embedded page: nothing is read from disk, so no request path can reach a file.
#include "orvane/server/page_routes.h"

#include "embedded.h"
#include "orvane/bridge/bridge.h"
#include "orvane/json_text.h"
#include "orvane/run_values.h"

namespace orvane {
namespace {

constexpr std::string_view kAppScriptTag = "<script src=\"app.js\"></script>";

std::string_view embedded(std::string_view name) {
  const auto* f = ui::findEmbedded(name);
  return f ? f->data : std::string_view();
}

}  // namespace

std::string renderPage(const std::string& runToken) {
  std::string html(embedded("index.html"));
  std::string_view shim = embedded("win-shim.js");
  size_t at = html.find(kAppScriptTag);
  if (at == std::string::npos) return html;
  std::string inject = "<script>window.__OV_TOKEN=" + jsonQuote(runToken) + ";</script><script>";
  inject += shim;
  inject += "</script><script src=\"app.js\"></script>";
  html.replace(at, kAppScriptTag.size(), inject);
  return html;
}

std::string contentTypeFor(const std::string& path) {
  size_t dot = path.rfind('.');
  std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
  static const std::pair<const char*, const char*> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [e, type] : kTypes)
    if (ext == e) return type;
  return "application/octet-stream";
}

UiResponse servePageRoute(const UiRequest& req, const std::string& runToken) {
  UiResponse res;
  res.headers.emplace_back("Cache-Control", "no-store");
  if (req.path == "/" || req.path == "/index.html") {
    res.contentType = "text/html; charset=utf-8";
    res.body = renderPage(runToken);
    return res;
  }
  const ui::EmbeddedFile* file = nullptr;
  if (req.path.size() > 1 && req.path[0] == '/') file = ui::findEmbedded(std::string_view(req.path).substr(1));
  if (!file) {
    res.status = 404;
    res.contentType = "text/plain; charset=utf-8";
    res.body = "404 page not found";
    return res;
  }
  res.contentType = contentTypeFor(req.path);
  res.body = std::string(file->data);
  return res;
}

UiHandler makeRouter() {
  return [](const UiRequest& req) -> UiResponse {
    if (req.path.rfind("/bridge/", 0) == 0) return handleBridge(req);
    return servePageRoute(req, token);
  };
}

UiGate makeGate() {
  return [](const UiRequest& head) -> std::optional<UiResponse> {
    if (head.path.rfind("/bridge/", 0) == 0) return bridgeRefusal(head);
    return std::nullopt;
  };
}

}  // namespace orvane
