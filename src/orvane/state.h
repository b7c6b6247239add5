// The persistent state record (state.json in the data folder), its lock and its exact file form.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// The user's system proxy settings as they were before the program switched its own on.
struct ProxyBackup {
  uint32_t Enable = 0;   // "enable"
  std::string Server;    // "server"
  std::string Override;  // "override"
  std::string PAC;       // "autoConfigUrl", omitted when empty
  // "desktop", omitted when empty: the desktop's own proxy settings that followed ours
  // (platform::ReadDesktopProxy), put back exactly on restore.
  std::map<std::string, std::string> Desktop;
};

struct State {
  std::string Session;                      // "session": the service's session cookie value
  std::map<std::string, std::string> UI;    // "ui": the page's settings and caches
  std::map<std::string, bool> Bools;        // "bools": flags
  std::string Link;                         // "link": access link of the last established connection
  std::optional<ProxyBackup> Proxy;         // "proxyBackup": present only while our proxy may be in force
};

// Process-wide values: the state record, its lock and the data folder (empty until loadState).
extern State st;
extern std::mutex stMu;
extern std::string dataDir;

// The data folder that loadState uses: the user's configuration folder + "Orvane".
std::string defaultDataDir();

// Fixes dataDir, creates it, reads state.json into st when it can and makes sure the maps exist.
// Takes no lock: it runs before any other thread exists. With createDir false a missing data
// folder is left missing and nothing is read. Returns whether the data folder exists.
bool loadState(bool createDir = true);

// Writes st to state.json (a temporary file renamed over the old one, owner-only). The caller
// holds stMu. Failures are silent: the in-memory state stays as it is.
void saveState();

// The exact file form, and the lenient reader: a file that is not a JSON object is ignored as a
// whole, a member of the wrong type is skipped, unknown members are ignored. Returns false when
// the text is not a JSON object; *out is then untouched but for a proxy backup whose object is
// still whole in the text, which is taken.
std::string encodeState(const State& s);
bool decodeState(const std::string& text, State* out);

// A backup record as a JSON object whose members sit `indent` spaces deeper than its opening
// line (the state file nests it by one; the saved copy files start at zero).
std::string encodeProxyBackup(const ProxyBackup& p, int indent);

// Replaces path with data through a temporary file in the same folder, owner-only.
// mode: the permissions the file has from its creation on (owner-only unless said otherwise).
bool writeFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0600);

}  // namespace orvane
