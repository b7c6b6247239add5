// The Internet Settings key as a file of our own, internet-settings.json in the given folder:
// each value with its registry type, so that a value of the wrong type reads as missing, as it
// would from the registry. Writers take an flock on a lock file beside it and replace the file
// through a temporary one, so readers (which take no lock) always see a whole file.
//
// The GNOME mirror goes through GSettings in this process; values travel as GVariant text
// (strings quoted and escaped), the form gsettings prints and reads, and are parsed against each
// key's own type and range before they are written.
#include "platform/internet_settings.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

namespace platform {
namespace {

using Json = nlohmann::ordered_json;

constexpr char kStoreName[] = "internet-settings.json";
constexpr char kLockName[] = "internet-settings.lock";
constexpr char kDword[] = "REG_DWORD";
constexpr char kText[] = "REG_SZ";

std::string storePath(const std::string& folder) { return folder + "/" + kStoreName; }

// The file's text; nullopt when it cannot be read for another reason than being absent.
std::optional<std::string> readStoreText(const std::string& folder, bool* absent) {
  *absent = false;
  int fd = ::open(storePath(folder).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) {
      *absent = true;
      return std::string();
    }
    return std::nullopt;
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, size_t(n));
  }
  ::close(fd);
  return text;
}

Json parseStore(const std::string& text) {
  Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  return doc.is_object() ? doc : Json::object();
}

const Json* typedValue(const Json& doc, const char* name, const char* type) {
  auto it = doc.find(name);
  if (it == doc.end() || !it->is_object()) return nullptr;
  auto t = it->find("type");
  auto d = it->find("data");
  if (t == it->end() || d == it->end() || !t->is_string() || t->get<std::string>() != type) return nullptr;
  return &*d;
}

bool writeAll(int fd, const std::string& data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= size_t(n);
  }
  return true;
}

// ---- GNOME mirror ----

constexpr char kProxySchema[] = "org.gnome.system.proxy";

struct DesktopKey {
  const char* schema;
  const char* key;
};

// What the mirror writes, in the order it writes it: the details first, the mode last, so a
// desktop program never sees the new mode with the old details.
constexpr DesktopKey kDesktopKeys[] = {
    {"org.gnome.system.proxy.http", "host"},  {"org.gnome.system.proxy.http", "port"},
    {"org.gnome.system.proxy.https", "host"}, {"org.gnome.system.proxy.https", "port"},
    {"org.gnome.system.proxy", "ignore-hosts"}, {"org.gnome.system.proxy", "autoconfig-url"},
    {"org.gnome.system.proxy", "mode"},
};

// The desktop's proxy settings through GSettings in this process, on the backend the desktop
// itself uses (dconf under GNOME): one lookup of the schemas and one write-out for all keys,
// with no process per key. Absent when the desktop's proxy schema is not installed.
class DesktopSettings {
 public:
  DesktopSettings() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();  // not ours to free
    GSettingsSchema* root = source ? g_settings_schema_source_lookup(source, kProxySchema, TRUE) : nullptr;
    if (!root) return;
    g_settings_schema_unref(root);
    // The backend first: a keyfile backend watches its file from the context current when it is
    // made, and that must stay the program's, not the private one below.
    backend_ = g_settings_backend_get_default();
    // Change notices of our own objects go to a private context, emptied before it goes, so
    // that none wait in a main context nobody runs.
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    for (const auto& k : kDesktopKeys) {
      if (schemas_.count(k.schema)) continue;
      Schema s;
      s.schema = g_settings_schema_source_lookup(source, k.schema, TRUE);
      if (s.schema) s.settings = g_settings_new_full(s.schema, backend_, nullptr);
      schemas_[k.schema] = s;
    }
  }
  ~DesktopSettings() {
    if (!context_) return;
    if (wrote_) g_settings_sync();
    for (auto& [id, s] : schemas_) {
      if (s.settings) g_object_unref(s.settings);
      if (s.schema) g_settings_schema_unref(s.schema);
    }
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
    g_object_unref(backend_);
  }
  DesktopSettings(const DesktopSettings&) = delete;
  DesktopSettings& operator=(const DesktopSettings&) = delete;

  bool present() const { return context_ != nullptr; }

  // The key's value in GVariant text, typed where the type is not the text's own ("@as []").
  std::optional<std::string> get(const DesktopKey& k) const {
    const Schema* s = find(k);
    if (!s) return std::nullopt;
    GVariant* v = g_settings_get_value(s->settings, k.key);
    gchar* text = g_variant_print(v, TRUE);
    std::string out = text;
    g_free(text);
    g_variant_unref(v);
    return out;
  }

  // Sets the key from GVariant text; text that is not a value of the key's type and range (a
  // damaged backup, say) leaves the key as it is.
  void set(const DesktopKey& k, const std::string& text) {
    const Schema* s = find(k);
    if (!s) return;
    GSettingsSchemaKey* key = g_settings_schema_get_key(s->schema, k.key);
    GVariant* v = g_variant_parse(g_settings_schema_key_get_value_type(key), text.c_str(), nullptr, nullptr, nullptr);
    if (v) {
      g_variant_ref_sink(v);
      if (g_settings_schema_key_range_check(key, v) && g_settings_set_value(s->settings, k.key, v)) wrote_ = true;
      g_variant_unref(v);
    }
    g_settings_schema_key_unref(key);
  }

 private:
  struct Schema {
    GSettingsSchema* schema = nullptr;
    GSettings* settings = nullptr;
  };
  const Schema* find(const DesktopKey& k) const {
    auto it = schemas_.find(k.schema);
    if (it == schemas_.end() || !it->second.settings || !g_settings_schema_has_key(it->second.schema, k.key))
      return nullptr;
    return &it->second;
  }

  GSettingsBackend* backend_ = nullptr;
  GMainContext* context_ = nullptr;
  std::map<std::string, Schema> schemas_;
  bool wrote_ = false;
};

// A GVariant string literal.
std::string gvString(const std::string& s) {
  std::string out = "'";
  for (unsigned char c : s) {
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c == 0x7f) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += char(c);
    }
  }
  return out + "'";
}

struct HostPort {
  std::string host;
  int port = 0;
};

std::optional<HostPort> splitHostPort(std::string s) {
  while (!s.empty() && s.front() == ' ') s.erase(s.begin());
  while (!s.empty() && s.back() == ' ') s.pop_back();
  size_t colon = s.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= s.size()) return std::nullopt;
  std::string host = s.substr(0, colon), port = s.substr(colon + 1);
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  int p = std::stoi(port);
  if (p < 1 || p > 65535) return std::nullopt;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return HostPort{host, p};
}

std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t semi = s.find(';', pos);
    std::string item = s.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos);
    while (!item.empty() && item.front() == ' ') item.erase(item.begin());
    while (!item.empty() && item.back() == ' ') item.pop_back();
    if (!item.empty()) out.push_back(item);
    if (semi == std::string::npos) break;
    pos = semi + 1;
  }
  return out;
}

// The desktop's values for the effective setting ("schema key" → GVariant text).
std::map<std::string, std::string> desktopValues(const InternetSettingsValues& v) {
  std::map<std::string, std::string> out;
  if (!v.AutoConfigURL.empty()) {
    out["org.gnome.system.proxy autoconfig-url"] = gvString(v.AutoConfigURL);
    out["org.gnome.system.proxy mode"] = "'auto'";
    return out;
  }
  // The server is host:port for every protocol, or per protocol as "http=h:p;https=h:p".
  std::optional<HostPort> http, https;
  if (v.ProxyEnable == 1) {
    for (const auto& item : splitList(v.ProxyServer)) {
      size_t eq = item.find('=');
      if (eq == std::string::npos) {
        http = https = splitHostPort(item);
      } else if (item.substr(0, eq) == "http") {
        http = splitHostPort(item.substr(eq + 1));
      } else if (item.substr(0, eq) == "https") {
        https = splitHostPort(item.substr(eq + 1));
      }
    }
  }
  if (!http && !https) {
    out["org.gnome.system.proxy mode"] = "'none'";
    return out;
  }
  auto put = [&](const char* schema, const std::optional<HostPort>& hp) {
    out[std::string(schema) + " host"] = gvString(hp ? hp->host : "");
    out[std::string(schema) + " port"] = std::to_string(hp ? hp->port : 0);
  };
  put("org.gnome.system.proxy.http", http);
  put("org.gnome.system.proxy.https", https);
  // The desktop has no word for "<local>" (plain host names); the rest are host patterns.
  std::string hosts;
  for (const auto& h : splitList(v.ProxyOverride)) {
    if (h == "<local>") continue;
    hosts += (hosts.empty() ? "" : ", ") + gvString(h);
  }
  out["org.gnome.system.proxy ignore-hosts"] = hosts.empty() ? "@as []" : "[" + hosts + "]";
  out["org.gnome.system.proxy mode"] = "'manual'";
  return out;
}

void setDesktop(DesktopSettings& desktop, const std::map<std::string, std::string>& values) {
  for (const auto& k : kDesktopKeys) {
    auto it = values.find(std::string(k.schema) + " " + k.key);
    if (it != values.end()) desktop.set(k, it->second);
  }
}

}  // namespace

bool ReadInternetSettings(const std::string& folder, InternetSettingsValues* out) {
  *out = {};
  bool absent = false;
  auto text = readStoreText(folder, &absent);
  if (!text) return false;
  if (absent) return true;
  Json doc = parseStore(*text);
  if (const Json* d = typedValue(doc, "ProxyEnable", kDword);
      d && d->is_number_unsigned() && d->get<uint64_t>() <= UINT32_MAX)
    out->ProxyEnable = uint32_t(d->get<uint64_t>());
  auto text_ = [&](const char* name, std::string* field) {
    if (const Json* d = typedValue(doc, name, kText); d && d->is_string()) *field = d->get<std::string>();
  };
  text_("ProxyServer", &out->ProxyServer);
  text_("ProxyOverride", &out->ProxyOverride);
  text_("AutoConfigURL", &out->AutoConfigURL);
  return true;
}

bool WriteInternetSettings(const std::string& folder, const InternetSettingsValues& values, std::string* error) {
  ::mkdir(folder.c_str(), 0700);
  std::string lockPath = folder + "/" + kLockName;
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd < 0) {
    *error = lockPath + ": " + std::strerror(errno);
    return false;
  }
  while (::flock(lockFd, LOCK_EX) != 0 && errno == EINTR) {
  }
  auto fail = [&](const std::string& why) {
    *error = why;
    ::close(lockFd);  // also releases the lock
    return false;
  };
  std::string path = storePath(folder);
  struct stat sb;
  if (::lstat(path.c_str(), &sb) == 0 && (!S_ISREG(sb.st_mode) || !(sb.st_mode & S_IWUSR)))
    return fail(path + ": " + std::strerror(EACCES));
  bool absent = false;
  auto text = readStoreText(folder, &absent);
  if (!text) return fail(path + ": " + std::strerror(errno));
  // Values that are not ours to write stay as they are.
  Json doc = parseStore(*text);
  doc["ProxyEnable"] = Json{{"type", kDword}, {"data", values.ProxyEnable}};
  doc["ProxyServer"] = Json{{"type", kText}, {"data", values.ProxyServer}};
  doc["ProxyOverride"] = Json{{"type", kText}, {"data", values.ProxyOverride}};
  if (values.AutoConfigURL.empty())
    doc.erase("AutoConfigURL");
  else
    doc["AutoConfigURL"] = Json{{"type", kText}, {"data", values.AutoConfigURL}};
  std::string data = doc.dump(1, ' ', false, Json::error_handler_t::replace);

  static std::atomic<unsigned> counter{0};
  std::string tmp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(tmp + ": " + std::strerror(errno));
  bool ok = writeAll(fd, data) && ::fsync(fd) == 0;
  int savedErrno = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    savedErrno = errno;
  }
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    savedErrno = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return fail(path + ": " + std::strerror(savedErrno));
  }
  ::close(lockFd);
  return true;
}

void AnnounceInternetSettingsChanged(const std::string& folder) {
  InternetSettingsValues v;
  if (!ReadInternetSettings(folder, &v)) return;
  DesktopSettings desktop;
  if (desktop.present()) setDesktop(desktop, desktopValues(v));
}

std::map<std::string, std::string> ReadDesktopProxy() {
  std::map<std::string, std::string> out;
  DesktopSettings desktop;
  for (const auto& k : kDesktopKeys) {
    if (auto v = desktop.get(k)) out[std::string(k.schema) + " " + k.key] = *v;
  }
  return out;
}

void RestoreDesktopProxy(const std::map<std::string, std::string>& saved) {
  if (saved.empty()) return;
  DesktopSettings desktop;
  if (desktop.present()) setDesktop(desktop, saved);
}

}  // namespace platform
