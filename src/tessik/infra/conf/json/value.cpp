// Member lookup and raw slices of the configuration loader's JSON tree.
#include "tessik/infra/conf/json/value.h"

namespace tessik::conf::json {

// Serves the tree the reader builds: lookup by name, kind names for messages and slices of the
// source text. The tree holds offsets, not text pointers, so a slice needs the same text that was
// read.
Value::Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

const Value* Value::Find(std::string_view name) const {
  const Value* exact = nullptr;
  const Value* folded = nullptr;
  for (const auto& [key, value] : members) {
    // Skipping nulls here lets an earlier non-null member of the same name stand: a:1 then a:null
    // finds the 1.
    if (value.IsNull()) continue;
    if (key == name) {
      exact = &value;
    } else if (equalFold(key, name)) {
      folded = &value;
    }
  }
  // With Tag and then tag, a search for tag returns the second; with Tag alone it returns that.
  return exact ? exact : folded;
}

const Value& EmptyObject() {
  static const Value empty = [] {
    Value v;
    v.kind = Kind::Object;
    return v;
  }();
  return empty;
}

std::string_view Raw(const Value& value, std::string_view source) {
  // Offsets that do not fit the source give an empty view instead of an exception from substr.
  if (value.begin > source.size() || value.end > source.size() || value.end < value.begin) return {};
  return source.substr(value.begin, value.end - value.begin);
}

}  // namespace tessik::conf::json
