// The per-user Internet Settings key that programs take their proxy from: the four values of
// HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings on Windows. On Linux the key
// is a store of our own: one file in a folder shared by every process of the program (the
// data folder), replaced atomically under a lock. A store file without the owner's write
// permission is refused for writing even to root, as a key locked by policy would be.
//
// Where a GNOME desktop is present (gsettings knows org.gnome.system.proxy), the announcement
// of a change also makes the desktop follow the effective setting, so that Linux programs use
// it too. The desktop's settings are only written, never taken as the truth; their earlier
// values can be read once for a backup and put back exactly.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace platform {

struct InternetSettingsValues {
  uint32_t ProxyEnable = 0;   // 32-bit number
  std::string ProxyServer;    // text, host:port
  std::string ProxyOverride;  // text, semicolon-separated bypass list
  std::string AutoConfigURL;  // text; empty means the value is absent
};

// Reads the four values; a missing value, or one of another type, reads as 0 or empty text.
// False (and the defaults) when the key cannot be opened for reading.
bool ReadInternetSettings(const std::string& folder, InternetSettingsValues* out);

// Sets the four values (AutoConfigURL is deleted when empty). False with *error when the key
// cannot be opened for setting values; nothing is changed then.
bool WriteInternetSettings(const std::string& folder, const InternetSettingsValues& values, std::string* error);

// Tells the system that the settings changed. Linux: a present GNOME desktop is set to follow
// the values now in the store (manual proxy, auto-configuration script, or none).
void AnnounceInternetSettingsChanged(const std::string& folder);

// The desktop's own proxy settings that the announcement overwrites, as "schema key" → value
// in GVariant text; empty when there is no such desktop.
std::map<std::string, std::string> ReadDesktopProxy();

// Puts values taken by ReadDesktopProxy back; names outside the proxy schemas are skipped.
void RestoreDesktopProxy(const std::map<std::string, std::string>& saved);

}  // namespace platform
