// Typed member reads and the shared value types of the configuration document.
#include "tessik/infra/conf/decode.h"

#include <charconv>
#include <cstdlib>
#include <limits>

#include "tessik/common/net/address.h"

namespace tessik::conf {
namespace {

// Turns members of a parsed JSON object into typed C++ values. The Get functions look a member up
// by name and check its kind, the integer ones through one range-checked reader; the Parse
// functions take a value already found and accept its several spellings. Failures pass through
// TypeError or ValueError, which return the error and also store it in the shared Ctx, unless
// decoding is deferred or an earlier failure is stored. Callers must still test the returned
// error.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// An integer JSON number within [lo, hi]; fractions and exponents are not integers.
bool readInteger(const Value& v, std::int64_t lo, std::int64_t hi, std::int64_t& out) {
  if (v.kind != json::Kind::Number) return false;
  const std::string& t = v.text;
  std::int64_t n = 0;
  // from_chars stops at the first character that cannot belong to an integer, so the end check is
  // what rejects "1.5" and "1e3". A number too big for 64 bits sets ec, and out keeps its old
  // value on failure.
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || p != t.data() + t.size() || n < lo || n > hi) return false;
  out = n;
  return true;
}

// An absent member succeeds with found false, so the caller keeps its default; found turns true
// only once out holds a checked value.
Error getInteger(Ctx& ctx, const Value& obj, std::string_view name, std::int64_t lo, std::int64_t hi,
                 std::string_view want, std::int64_t& out, bool& found) {
  found = false;
  const Value* v = obj.Find(name);
  if (!v) return {};
  if (!readInteger(*v, lo, hi, out)) {
    if (v->kind == json::Kind::Number) return TypeError(ctx, *v, name, std::string(want) + " (number " + v->text + ")");
    return TypeError(ctx, *v, name, want);
  }
  found = true;
  return {};
}

// One port list item: "p" or "a-b".
Error parsePortItem(std::string_view item, std::vector<net::PortRange>& out) {
  std::size_t dash = item.find('-');
  if (dash == std::string_view::npos) {
    for (char c : item)
      if (c < '0' || c > '9') return errors::New("invalid port: ", item);
    auto p = net::PortFromString(item);
    if (!p) return p.error();
    out.push_back({*p, *p});
    return {};
  }
  auto from = net::PortFromString(trim(item.substr(0, dash)));
  auto to = net::PortFromString(trim(item.substr(dash + 1)));
  // Equal ends are valid, so "80-80" passes and "90-80" fails. Only the first dash splits: "1-2-3"
  // is read as "1" and "2-3".
  if (!from || !to || *from > *to) return errors::New("invalid port range: ", item);
  out.push_back({*from, *to});
  return {};
}

}  // namespace

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The first failure is the one kept in ctx, which matters because builders run several reads
// before testing the results. In a deferred decode only the return value carries the failure.
Error TypeError(Ctx& ctx, const Value& v, std::string_view name, std::string_view want) {
  Error e = errors::New("cannot unmarshal ", json::KindName(v.kind), " into \"", name, "\" of type ", want);
  if (!ctx.deferred && !ctx.decodeFailed) {
    ctx.decodeFailed = true;
    ctx.decodeError = e;
    ctx.decodeOffset = v.begin + 1;
  }
  return e;
}

Error ValueError(Ctx& ctx, Error e) {
  if (!ctx.deferred && !ctx.decodeFailed) {
    ctx.decodeFailed = true;
    ctx.decodeError = e;
    ctx.decodeOffset.reset();
  }
  return e;
}

Error GetString(Ctx& ctx, const Value& obj, std::string_view name, std::string& out) {
  const Value* v = obj.Find(name);
  if (!v) return {};
  if (v->kind != json::Kind::String) return TypeError(ctx, *v, name, "string");
  out = v->text;
  return {};
}

Error GetBool(Ctx& ctx, const Value& obj, std::string_view name, bool& out) {
  const Value* v = obj.Find(name);
  if (!v) return {};
  if (v->kind != json::Kind::Bool) return TypeError(ctx, *v, name, "bool");
  out = v->boolean;
  return {};
}

Error GetUint32(Ctx& ctx, const Value& obj, std::string_view name, std::uint32_t& out) {
  std::int64_t n = 0;
  bool found = false;
  if (Error e = getInteger(ctx, obj, name, 0, std::numeric_limits<std::uint32_t>::max(), "uint32", n, found)) return e;
  // The range check makes this cast lossless. Without the found test an absent member would
  // overwrite the caller's default with 0.
  if (found) out = static_cast<std::uint32_t>(n);
  return {};
}

Error GetOptUint32(Ctx& ctx, const Value& obj, std::string_view name, std::optional<std::uint32_t>& out) {
  std::int64_t n = 0;
  bool found = false;
  if (Error e = getInteger(ctx, obj, name, 0, std::numeric_limits<std::uint32_t>::max(), "uint32", n, found)) return e;
  if (found) out = static_cast<std::uint32_t>(n);
  return {};
}

Error GetInt32(Ctx& ctx, const Value& obj, std::string_view name, std::int32_t& out) {
  std::int64_t n = 0;
  bool found = false;
  if (Error e = getInteger(ctx, obj, name, std::numeric_limits<std::int32_t>::min(),
                           std::numeric_limits<std::int32_t>::max(), "int32", n, found))
    return e;
  if (found) out = static_cast<std::int32_t>(n);
  return {};
}

Error GetInt64(Ctx& ctx, const Value& obj, std::string_view name, std::int64_t& out) {
  bool found = false;
  return getInteger(ctx, obj, name, std::numeric_limits<std::int64_t>::min(),
                    std::numeric_limits<std::int64_t>::max(), "int64", out, found);
}

Error GetObject(Ctx& ctx, const Value& obj, std::string_view name, const Value*& out) {
  // Unlike the scalar reads, this always overwrites out, with null for an absent member or a wrong
  // kind, so callers test the pointer after the error.
  out = obj.Find(name);
  if (out && out->kind != json::Kind::Object) {
    const Value* bad = out;
    out = nullptr;
    return TypeError(ctx, *bad, name, "object");
  }
  return {};
}

Error GetArray(Ctx& ctx, const Value& obj, std::string_view name, const Value*& out) {
  out = obj.Find(name);
  if (out && out->kind != json::Kind::Array) {
    const Value* bad = out;
    out = nullptr;
    return TypeError(ctx, *bad, name, "array");
  }
  return {};
}

Error GetStrings(Ctx& ctx, const Value& obj, std::string_view name, std::vector<std::string>& out) {
  const Value* list = nullptr;
  if (Error e = GetArray(ctx, obj, name, list)) return e;
  if (!list) return {};
  // Cleared only once a list is known to exist: an absent member keeps the caller's defaults,
  // while an empty list removes them.
  out.clear();
  for (const Value& item : list->items) {
    if (item.kind == json::Kind::Null) {
      out.emplace_back();
      continue;
    }
    if (item.kind != json::Kind::String) return TypeError(ctx, item, name, "string");
    out.push_back(item.text);
  }
  return {};
}

Error ExpectObject(Ctx& ctx, const Value& v, std::string_view name) {
  if (v.kind != json::Kind::Object) return TypeError(ctx, v, name, "object");
  return {};
}

std::string EnvValue(std::string_view name) {
  // The copy gives getenv the terminated string that a string_view does not promise. The name is
  // tried as written first, then "a.b" falls back to "A_B". A variable set to nothing ends the
  // search, and its result looks the same as an unset one.
  std::string n(name);
  if (const char* v = std::getenv(n.c_str())) return v;
  std::string alt = n;
  for (char& c : alt) {
    if (c == '.') c = '_';
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (const char* v = std::getenv(alt.c_str())) return v;
  return {};
}

Error ParseAddressValue(Ctx& ctx, const Value& v, config::IPOrDomain& out) {
  if (v.kind != json::Kind::String) return ValueError(ctx, errors::New("invalid address: ", ctx.Raw(v)));
  std::string_view text = v.text;
  // Lives outside the branch because text becomes a view into it and is read after the branch
  // ends.
  std::string fromEnv;
  if (text.substr(0, 4) == "env:") {
    fromEnv = EnvValue(text.substr(4));
    text = fromEnv;
  }
  out.address = net::ParseAddress(text);
  return {};
}

Error ParsePortList(Ctx& ctx, const Value& v, std::vector<net::PortRange>& out) {
  out.clear();
  if (v.kind == json::Kind::Number) {
    std::int64_t n = 0;
    // The bound is that of uint32, so 70000 passes here and gets the range message below, while -1
    // or 1.5 fails with its raw text. Cast unchecked, 70000 would become port 4464.
    if (!readInteger(v, 0, std::numeric_limits<std::uint32_t>::max(), n))
      return ValueError(ctx, errors::New("invalid port: ", ctx.Raw(v)));
    // A number beyond 65535 would otherwise be cut down to some other port.
    if (n > 65535) return ValueError(ctx, errors::New("invalid port range: ", n));
    if (n != 0) out.push_back({static_cast<net::Port>(n), static_cast<net::Port>(n)});
    return {};
  }
  if (v.kind != json::Kind::String) return ValueError(ctx, errors::New("invalid port: ", ctx.Raw(v)));
  std::string_view rest = v.text;
  while (true) {
    std::size_t comma = rest.find(',');
    // With no comma left, substr takes the whole rest. Blank items are skipped, so "80, ,443"
    // gives two entries.
    std::string_view item = trim(rest.substr(0, comma));
    if (!item.empty()) {
      std::string fromEnv;
      if (item.substr(0, 4) == "env:") {
        fromEnv = EnvValue(item.substr(4));
        // Environment text is trimmed but not split again: a variable holding "80,443" fails the
        // digit check, while "80-90" works as a range.
        item = trim(fromEnv);
      }
      if (Error e = parsePortItem(item, out)) return ValueError(ctx, e);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return {};
}

Error ParseStringList(Ctx& ctx, const Value& v, std::vector<std::string>& out) {
  out.clear();
  if (v.kind == json::Kind::Array) {
    for (const Value& item : v.items) {
      if (item.kind == json::Kind::Null) {
        out.emplace_back();
      } else if (item.kind == json::Kind::String) {
        out.push_back(item.text);
      } else {
        // One bad element rejects the whole list, and no partial result is left behind.
        out.clear();
        return ValueError(ctx, errors::New("unknown format of a string list: ", ctx.Raw(v)));
      }
    }
    return {};
  }
  if (v.kind == json::Kind::String) {
    std::string_view rest = v.text;
    while (true) {
      std::size_t comma = rest.find(',');
      // Pieces are not trimmed and empty ones are kept: "a, b" gives "a" and " b", and an empty
      // string gives one empty item.
      out.emplace_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return {};
  }
  return ValueError(ctx, errors::New("unknown format of a string list: ", ctx.Raw(v)));
}

Error ParseNetworkList(Ctx& ctx, const Value& v, std::vector<net::Network>& out) {
  std::vector<std::string> names;
  if (Error e = ParseStringList(ctx, v, names)) return e;
  out.clear();
  for (const std::string& n : names) {
    std::string l = ToLower(n);
    // Other names become Unknown instead of failing, so the output has one entry per name, in the
    // same order.
    out.push_back(l == "tcp" ? net::Network::TCP : l == "udp" ? net::Network::UDP : l == "unix" ? net::Network::UNIX
                                                                                       : net::Network::Unknown);
  }
  return {};
}

}  // namespace tessik::conf
