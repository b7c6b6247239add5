// state.json: lenient reading, exact writing, and a write that a crash cannot truncate.
#include "orvane/state.h"

#include <unistd.h>

#include <atomic>
#include <optional>

#include <nlohmann/json.hpp>

#include "orvane/json_text.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace orvane {

State st;
std::mutex stMu;
std::string dataDir;

namespace {

template <typename Map, typename Take>
void encodeMap(std::string& out, const Map& m, Take value) {
  if (m.empty()) {
    out += "{}";
    return;
  }
  out += "{\n";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ",\n";
    first = false;
    out += "  " + jsonQuote(k) + ": " + value(v);
  }
  out += "\n }";
}

}  // namespace

std::string defaultDataDir() {
  std::string base = platform::userConfigDir();
  return base.empty() ? "Orvane" : base + "/Orvane";
}

std::string encodeProxyBackup(const ProxyBackup& p, int indent) {
  std::string in(size_t(indent) + 1, ' ');
  std::string out = "{\n";
  out += in + "\"enable\": " + std::to_string(p.Enable) + ",\n";
  out += in + "\"server\": " + jsonQuote(p.Server) + ",\n";
  out += in + "\"override\": " + jsonQuote(p.Override);
  if (!p.PAC.empty()) out += ",\n" + in + "\"autoConfigUrl\": " + jsonQuote(p.PAC);
  if (!p.Desktop.empty()) {
    out += ",\n" + in + "\"desktop\": {\n";
    bool first = true;
    for (const auto& [k, v] : p.Desktop) {
      if (!first) out += ",\n";
      first = false;
      out += in + " " + jsonQuote(k) + ": " + jsonQuote(v);
    }
    out += "\n" + in + "}";
  }
  out += "\n" + std::string(size_t(indent), ' ') + "}";
  return out;
}

std::string encodeState(const State& s) {
  std::string out = "{\n";
  out += " \"session\": " + jsonQuote(s.Session) + ",\n";
  out += " \"ui\": ";
  encodeMap(out, s.UI, [](const std::string& v) { return jsonQuote(v); });
  out += ",\n \"bools\": ";
  encodeMap(out, s.Bools, [](bool v) { return std::string(v ? "true" : "false"); });
  out += ",\n \"link\": " + jsonQuote(s.Link);
  if (s.Proxy) out += ",\n \"proxyBackup\": " + encodeProxyBackup(*s.Proxy, 1);
  out += "\n}";
  return out;
}

namespace {

ProxyBackup decodeProxyBackup(const nlohmann::json& o) {
  ProxyBackup p;
  if (auto e = o.find("enable"); e != o.end() && e->is_number_unsigned() && e->get<uint64_t>() <= UINT32_MAX)
    p.Enable = uint32_t(e->get<uint64_t>());
  auto pstr = [&](const char* key, std::string* field) {
    auto e = o.find(key);
    if (e != o.end() && e->is_string()) *field = e->get<std::string>();
  };
  pstr("server", &p.Server);
  pstr("override", &p.Override);
  pstr("autoConfigUrl", &p.PAC);
  if (auto e = o.find("desktop"); e != o.end() && e->is_object()) {
    for (auto d = e->begin(); d != e->end(); ++d)
      if (d->is_string()) p.Desktop[d.key()] = d->get<std::string>();
  }
  return p;
}

// The object after the last "proxyBackup" key of a text that is no JSON document, when that
// object is still whole: the user's own proxy settings are the one thing here that nothing else
// can give back, and a file cut short or damaged earlier on still holds them.
std::optional<nlohmann::json> salvageProxyBackup(const std::string& text) {
  constexpr std::string_view kKey = "\"proxyBackup\":";
  size_t at = text.rfind(kKey);
  if (at == std::string::npos) return std::nullopt;
  size_t i = at + kKey.size();
  while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\r' || text[i] == '\t')) ++i;
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  const size_t start = i;
  int depth = 0;
  bool inString = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      nlohmann::json o = nlohmann::json::parse(text.substr(start, i + 1 - start), nullptr, false);
      if (o.is_object()) return o;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

bool decodeState(const std::string& text, State* out) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) {
    if (auto backup = salvageProxyBackup(text)) out->Proxy = decodeProxyBackup(*backup);
    return false;
  }
  State s = *out;
  auto str = [&](const char* key, std::string* field) {
    auto it = doc.find(key);
    if (it != doc.end() && it->is_string()) *field = it->get<std::string>();
  };
  str("session", &s.Session);
  str("link", &s.Link);
  if (auto it = doc.find("ui"); it != doc.end() && it->is_object()) {
    for (auto e = it->begin(); e != it->end(); ++e)
      if (e->is_string()) s.UI[e.key()] = e->get<std::string>();
  }
  if (auto it = doc.find("bools"); it != doc.end() && it->is_object()) {
    for (auto e = it->begin(); e != it->end(); ++e)
      if (e->is_boolean()) s.Bools[e.key()] = e->get<bool>();
  }
  if (auto it = doc.find("proxyBackup"); it != doc.end() && it->is_object()) s.Proxy = decodeProxyBackup(*it);
  *out = std::move(s);
  return true;
}

bool writeFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  static std::atomic<unsigned> counter{0};
  std::string tmp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  platform::File f = platform::File::Open(tmp, platform::File::Mode::kCreateNew, mode);
  if (!f.ok()) return false;
  bool ok = f.WriteAll(data);
  // The data must be on disk before the rename makes it the file; otherwise a crash right
  // after could still leave an empty file under the real name.
  if (ok && !f.Sync()) ok = false;
  if (!f.Close()) ok = false;
  if (ok && !platform::RenameFile(tmp, path)) ok = false;
  if (!ok) platform::RemoveFile(tmp);
  return ok;
}

bool loadState(bool createDir) {
  dataDir = defaultDataDir();
  if (createDir) platform::MakeDirs(dataDir);
  if (!platform::IsDirectory(dataDir)) return false;
  if (auto text = platform::ReadWholeFile(dataDir + "/state.json")) decodeState(*text, &st);
  // Both maps always exist after loading (std::map is never absent, only empty).
  return true;
}

void saveState() {
  if (dataDir.empty()) return;
  writeFileAtomic(dataDir + "/state.json", encodeState(st));
}

}  // namespace orvane
