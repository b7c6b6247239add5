// Typed reads of configuration members from the JSON tree, and the value types the document
// shares (address, port list, string list, network list), with the loader's error texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessik/common/errors/error.h"
#include "tessik/common/net/network.h"
#include "tessik/common/net/port.h"
#include "tessik/core/config/proxy_settings.h"
#include "tessik/infra/conf/json/value.h"

namespace tessik::conf {

using json::Value;

// State of one load. Failures of decoding (a member of the wrong JSON type, a bad value of a
// shared value type) end the load as read errors with a position where one is known; the same
// failures inside protocol settings, which are decoded while building, are build errors.
struct Ctx {
  std::string_view text;  // the filtered document
  bool deferred = false;  // decoding protocol settings at build time
  bool decodeFailed = false;
  Error decodeError;
  std::optional<std::size_t> decodeOffset;

  std::string_view Raw(const Value& v) const { return json::Raw(v, text); }
};

// Marks the start and end of a deferred (build-time) decode.
class Deferred {
 public:
  explicit Deferred(Ctx& ctx) : ctx_(ctx), was_(ctx.deferred) { ctx.deferred = true; }
  ~Deferred() { ctx_.deferred = was_; }
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;

 private:
  Ctx& ctx_;
  bool was_;
};

// A member of the wrong JSON type.
Error TypeError(Ctx& ctx, const Value& v, std::string_view name, std::string_view want);
// A decode-time failure of a value type (address, port list, ...).
Error ValueError(Ctx& ctx, Error e);

// Member reads: an absent (or null) member leaves `out` as it is and succeeds.
Error GetString(Ctx& ctx, const Value& obj, std::string_view name, std::string& out);
Error GetBool(Ctx& ctx, const Value& obj, std::string_view name, bool& out);
Error GetUint32(Ctx& ctx, const Value& obj, std::string_view name, std::uint32_t& out);
Error GetOptUint32(Ctx& ctx, const Value& obj, std::string_view name, std::optional<std::uint32_t>& out);
Error GetInt32(Ctx& ctx, const Value& obj, std::string_view name, std::int32_t& out);
Error GetInt64(Ctx& ctx, const Value& obj, std::string_view name, std::int64_t& out);
// Objects and lists: `out` is null when the member is absent.
Error GetObject(Ctx& ctx, const Value& obj, std::string_view name, const Value*& out);
Error GetArray(Ctx& ctx, const Value& obj, std::string_view name, const Value*& out);
// A list of texts (JSON array of strings).
Error GetStrings(Ctx& ctx, const Value& obj, std::string_view name, std::vector<std::string>& out);
// A value that must itself be an object (for example a list element).
Error ExpectObject(Ctx& ctx, const Value& v, std::string_view name);

// The value of an environment variable NAME, or of NAME upper-cased with "." turned into "_".
std::string EnvValue(std::string_view name);

// Address value: a string ("env:" NAME reads the environment), parsed as an address.
Error ParseAddressValue(Ctx& ctx, const Value& v, config::IPOrDomain& out);
// Port list value: a number (0 adds nothing) or "p", "a-b", "env:NAME" items split at ",".
Error ParsePortList(Ctx& ctx, const Value& v, std::vector<net::PortRange>& out);
// String list: a list of strings, or one string split at every ",".
Error ParseStringList(Ctx& ctx, const Value& v, std::vector<std::string>& out);
// Network list: a string list whose items name networks.
Error ParseNetworkList(Ctx& ctx, const Value& v, std::vector<net::Network>& out);

std::string ToLower(std::string_view s);

}  // namespace tessik::conf
