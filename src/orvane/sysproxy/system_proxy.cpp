// The backup lives in the state (st.Proxy) and is the one source of truth for restoring: it is
// taken before our settings go in, and dropped only once the user's settings are back.
#include "orvane/sysproxy/system_proxy.h"

#include <ctime>
#include <optional>

#include "orvane/app_log.h"
#include "orvane/connection/connection.h"
#include "orvane/http_clients.h"
#include "platform/internet_settings.h"

namespace orvane {
namespace {

// The Linux store is shared by every process of the program: the data folder.
std::string storeFolder() { return dataDir.empty() ? defaultDataDir() : dataDir; }

// The dated copy of a new backup, for the user and support; never read back. Errors are ignored.
void writeBackupCopy(const ProxyBackup& b) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  writeFileAtomic(storeFolder() + "/proxy-backup-" + stamp + ".json", encodeProxyBackup(b, 0));
}

}  // namespace

std::string ourProxy() { return "127.0.0.1:" + std::to_string(kHttpProxyPort); }

ProxyBackup readProxy() {
  platform::InternetSettingsValues v;
  ProxyBackup p;
  if (!platform::ReadInternetSettings(storeFolder(), &v)) return p;
  p.Enable = v.ProxyEnable;
  p.Server = v.ProxyServer;
  p.Override = v.ProxyOverride;
  p.PAC = v.AutoConfigURL;
  return p;
}

bool writeProxy(const ProxyBackup& p) {
  platform::InternetSettingsValues v;
  v.ProxyEnable = p.Enable;
  v.ProxyServer = p.Server;
  v.ProxyOverride = p.Override;
  v.AutoConfigURL = p.PAC;
  std::string error;
  if (!platform::WriteInternetSettings(storeFolder(), v, &error)) {
    logLine("прокси: нет доступа к настройкам Windows: %v", error);
    return false;
  }
  platform::AnnounceInternetSettingsChanged(storeFolder());
  return true;
}

bool otherProxyInForce(const ProxyBackup& p) { return (p.Enable == 1 && !p.Server.empty()) || !p.PAC.empty(); }

bool enableProxy() {
  {
    std::lock_guard lk(stMu);
    if (!st.Proxy) {
      ProxyBackup current = readProxy();
      ProxyBackup backup;
      // Our own address left by an earlier run is not the user's: restoring must switch it off.
      if (current.Server != ourProxy()) {
        backup = current;
        backup.Desktop = platform::ReadDesktopProxy();
      }
      st.Proxy = backup;
      saveState();
      writeBackupCopy(backup);
      logLine("прокси: сохранены прежние настройки (включён=%d, сервер=%q, PAC=%v)", backup.Enable, backup.Server,
              !backup.PAC.empty());
      if (otherProxyInForce(backup)) setConnectionNotice(kOtherProxyNotice);
    }
  }
  ProxyBackup ours;
  ours.Enable = 1;
  ours.Server = ourProxy();
  ours.Override = kOurBypassList;
  if (!writeProxy(ours)) return false;
  logLine("прокси: включён Orvane %s", ourProxy());
  return true;
}

bool restoreProxy() {
  std::optional<ProxyBackup> backup;
  {
    std::lock_guard lk(stMu);
    backup = st.Proxy;
  }
  if (backup) {
    if (!writeProxy(*backup)) return false;
    platform::RestoreDesktopProxy(backup->Desktop);
    {
      std::lock_guard lk(stMu);
      st.Proxy.reset();
      saveState();
    }
    logLine("прокси: восстановлены прежние настройки (включён=%d, сервер=%q, PAC=%v)", backup->Enable, backup->Server,
            !backup->PAC.empty());
    return true;
  }
  ProxyBackup current = readProxy();
  if (current.Server != ourProxy()) return true;
  ProxyBackup off;
  off.Override = current.Override;
  if (!writeProxy(off)) return false;
  logLine("прокси: выключен (прежних настроек не было)");
  return true;
}

void proxyCleanupAtStart() {
  bool held;
  {
    std::lock_guard lk(stMu);
    held = st.Proxy.has_value();
  }
  if (held || readProxy().Server == ourProxy()) restoreProxy();
}

}  // namespace orvane
