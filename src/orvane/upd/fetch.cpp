// The manifest's address and its one GET through the updater's HTTP client.
#include <chrono>

#include "orvane/http_clients.h"
#include "orvane/settings/settings.h"
#include "orvane/upd/manifest.h"

namespace orvane::upd {

std::string downloadBase() { return settings().serviceOrigin + "/download/"; }
std::string manifestUrl() { return downloadBase() + "update.json"; }

FetchResult Fetch(std::chrono::milliseconds limit, const HttpClient& client, const std::string& address) {
  FetchResult r;
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  HttpRequest req;
  req.url = address + "?t=" + std::to_string(now.count());
  req.headers = {{"Cache-Control", "no-cache"}};
  req.timeout = limit;
  req.sink = [&r](std::string_view piece) {
    size_t room = kMaxManifestBytes - r.body.size();
    r.body.append(piece.substr(0, room));
    return piece.size() <= room;  // past the limit: stop, what was read stands
  };
  HttpResponse resp = client.Do(req);
  if (resp.status == 0) {
    r.body.clear();
    r.error = UpdError{ErrKind::kNetwork, "network: " + resp.error};
  } else if (resp.status != 200) {
    r.body.clear();
    r.error = UpdError{ErrKind::kNetwork, "network: http " + std::to_string(resp.status)};
  }
  return r;
}

}  // namespace orvane::upd
