// Fuzzes the configuration loader from raw bytes: comment filter, JSON reader and spans, then
// the whole load into a core configuration, which must end in a Config or an error value.
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tessik/infra/conf/json/comment_filter.h"
#include "tessik/infra/conf/json/position.h"
#include "tessik/infra/conf/json/reader.h"
#include "tessik/infra/conf/loader.h"

namespace {

using namespace tessik::conf::json;

void walk(const Value& v, std::string_view text) {
  if (v.begin > v.end || v.end > text.size()) std::abort();
  for (const auto& item : v.items) walk(item, text);
  for (const auto& [name, member] : v.members) {
    walk(member, text);
    v.Find(name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto loaded = tessik::conf::LoadConfig("json", input);
  if (!loaded && loaded.error().String().empty()) std::abort();
  std::string text = FilterComments(input);
  if (std::count(text.begin(), text.end(), '\n') != std::count(input.begin(), input.end(), '\n')) std::abort();
  auto r = Read(text);
  if (r.error) {
    if (r.error->offset > text.size()) std::abort();
    FindPosition(text, r.error->offset);
    return 0;
  }
  walk(r.value, text);
  return 0;
}
