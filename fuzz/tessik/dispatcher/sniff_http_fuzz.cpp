// Fuzzes the HTTP request sniffer, with attribute capture, from raw bytes.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <span>
#include <string>

#include "tessik/app/dispatcher/http_sniffer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::map<std::string, std::string> attributes;
  auto r = tessik::dispatcher::SniffHTTP(std::span<const std::uint8_t>(data, size), &attributes);
  if (r && (r->Protocol != "http1" || r->Domain.empty())) std::abort();
  return 0;
}
