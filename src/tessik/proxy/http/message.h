// HTTP/1.x message heads as the proxy handles them: an ordered header list with case-insensitive
// names, the request and response heads, and how the parser found the body framed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessik::proxy::http {

struct HeaderField {
  std::string name;
  std::string value;
};

class Headers {
 public:
  // The first value of the header, or none.
  std::optional<std::string_view> Get(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  // Removes every field of that name.
  void Del(std::string_view name);
  // Replaces every field of that name by one field at the position of the first (or at the end).
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value) { fields_.push_back({std::string(name), std::string(value)}); }
  const std::vector<HeaderField>& Fields() const { return fields_; }

 private:
  std::vector<HeaderField> fields_;
};

bool EqualsFold(std::string_view a, std::string_view b);

// How the body of a parsed message is delimited on the wire it came from.
enum class BodyFraming {
  None,        // no body at all
  Length,      // Content-Length bytes
  Chunked,     // chunked transfer coding (decoded by the parser)
  UntilClose,  // a response body that ends when the upstream closes
};

struct RequestHead {
  std::string method;
  std::string target;      // as on the request line
  unsigned version = 11;   // 10 or 11
  Headers headers;
  BodyFraming framing = BodyFraming::None;
  std::uint64_t contentLength = 0;  // with Length
};

struct ResponseHead {
  unsigned status = 0;
  std::string reason;
  unsigned version = 11;
  Headers headers;
  BodyFraming framing = BodyFraming::None;
  std::uint64_t contentLength = 0;
};

}  // namespace tessik::proxy::http
