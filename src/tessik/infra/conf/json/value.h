// The configuration loader's JSON tree: every value remembers its byte span in the text it was
// read from (for positioned errors and "raw JSON" in messages) and objects keep member order.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessik::conf::json {

enum class Kind { Null, Bool, Number, String, Array, Object };

// Name of a kind as decode errors print it ("string", "number", ...).
std::string_view KindName(Kind kind);

struct Value {
  // Declared here and defaulted in value.cpp: a member container of pair<string, Value> must not
  // have its special members instantiated while Value is still incomplete (clang rejects that).
  Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  Kind kind = Kind::Null;
  std::size_t begin = 0;  // byte offset of the value's first byte
  std::size_t end = 0;    // byte offset just after the value
  bool boolean = false;
  std::string text;  // decoded string, or the number exactly as written
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;

  bool IsNull() const { return kind == Kind::Null; }

  // The member with this name: the last exactly-named one if any, else the last one whose name
  // matches ignoring ASCII case. A member holding null counts as absent (nullptr).
  const Value* Find(std::string_view name) const;
};

// An empty object, standing in for absent or null objects.
const Value& EmptyObject();

// The value's bytes as they stand in `source`, the text it was parsed from.
std::string_view Raw(const Value& value, std::string_view source);

}  // namespace tessik::conf::json
