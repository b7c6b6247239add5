// Fuzzes the access-link parser and the configuration builder: any text either fails with
// "bad_link" or yields a JSON document whose server address is a host name or IP literal.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "orvane/xcfg/config_builder.h"
#include "orvane/xcfg/link.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = orvane::xcfg::ParseLink(text);
  auto server = orvane::xcfg::Server(text);
  if (!parsed.error && !parsed.link.host.empty() && server.error) std::abort();
  auto built = orvane::xcfg::BuildFor(text, size % 2 == 0, 10808, 10809, "orvane.test");
  if (built.error) {
    if (built.error->code != orvane::xcfg::kBadLink) std::abort();
    return 0;
  }
  auto doc = nlohmann::json::parse(built.document, nullptr, false);
  if (doc.is_discarded()) std::abort();
  const std::string& host = doc["outbounds"][0]["settings"]["vnext"][0]["address"].get_ref<const std::string&>();
  if (host.find(':') != std::string::npos && !parsed.link.ipv6) std::abort();
  auto stats = orvane::xcfg::withStats(built.document);
  if (stats == built.document) std::abort();
  return 0;
}
