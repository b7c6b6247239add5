// Header list operations (see message.h).
#include "tessik/proxy/http/message.h"

#include <algorithm>

namespace tessik::proxy::http {

namespace {
// Matches header names without regard to ASCII case and edits the ordered field list through that
// one comparison, so lookup, removal and replacement agree on what counts as the same name.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool EqualsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualsFold(f.name, name)) return std::string_view(f.value);
  }
  return std::nullopt;
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const HeaderField& f) { return EqualsFold(f.name, name); });
}

void Headers::Set(std::string_view name, std::string_view value) {
  auto first = std::find_if(fields_.begin(), fields_.end(), [&](const HeaderField& f) { return EqualsFold(f.name, name); });
  if (first == fields_.end()) {
    Add(name, value);
    return;
  }
  first->value = std::string(value);
  std::size_t keep = static_cast<std::size_t>(first - fields_.begin());
  // Going from the back keeps the indexes still to be visited right after an erase. With matches
  // at 1 and 3 of five fields, i runs 4, 3, 2: field 3 goes, field 1 stays.
  for (std::size_t i = fields_.size(); i-- > keep + 1;) {
    if (EqualsFold(fields_[i].name, name)) fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

}  // namespace tessik::proxy::http
