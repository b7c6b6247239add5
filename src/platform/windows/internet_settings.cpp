// The Internet Settings key itself: HKCU\Software\Microsoft\Windows\CurrentVersion\Internet
// Settings (the folder argument names the Linux store and means nothing here). The announcement
// goes through WinINet, which every program using the system's proxy listens to. Windows has no
// second desktop setting to mirror into, so the desktop proxy calls do nothing.
#include "platform/internet_settings.h"

#include <windows.h>
#include <wininet.h>

#include "platform/windows/wide.h"

namespace platform {
namespace {

constexpr wchar_t kKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Leaves *out untouched unless the value exists, is a REG_DWORD and has the full four bytes.
bool readDword(HKEY key, const wchar_t* name, uint32_t* out) {
  DWORD type = 0, value = 0, size = sizeof value;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof value)
    return false;
  *out = value;
  return true;
}

bool readText(HKEY key, const wchar_t* name, std::string* out) {
  DWORD type = 0, size = 0;
  // The first query asks only for the type and the size in bytes. Any type but REG_SZ is refused,
  // and *out then keeps its value.
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ) return false;
  // One character more than reported: 10 bytes give room for 6. If the value outgrows that before
  // the second query, that query fails and so does the read.
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  size = DWORD(value.size() * sizeof(wchar_t));
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size) != ERROR_SUCCESS ||
      type != REG_SZ)
    return false;
  value.resize(size / sizeof(wchar_t));
  while (!value.empty() && value.back() == L'\0') value.pop_back();  // stored with or without its end
  *out = win::Utf8(value);
  return true;
}

// The registry wants the size in bytes with the closing NUL counted, so "ab" is stored as 6 bytes.
LSTATUS setText(HKEY key, const wchar_t* name, const std::string& text) {
  std::wstring w = win::Wide(text);
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                        DWORD((w.size() + 1) * sizeof(wchar_t)));
}

}  // namespace

// True means that the key could be opened. The results of the single reads are ignored on purpose
// of the defaults set here: a value that is absent or of another type keeps its default.
bool ReadInternetSettings(const std::string&, InternetSettingsValues* out) {
  *out = {};
  HKEY key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  readDword(key, L"ProxyEnable", &out->ProxyEnable);
  readText(key, L"ProxyServer", &out->ProxyServer);
  readText(key, L"ProxyOverride", &out->ProxyOverride);
  readText(key, L"AutoConfigURL", &out->AutoConfigURL);
  RegCloseKey(key);
  return true;
}

bool WriteInternetSettings(const std::string&, const InternetSettingsValues& values, std::string* error) {
  HKEY key;
  // Creates the key when it is missing and opens it otherwise.
  LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) {
    *error = "Internet Settings: " + win::ErrorText(DWORD(rc));
    return false;
  }
  DWORD enable = values.ProxyEnable;
  rc = RegSetValueExW(key, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&enable), sizeof enable);
  // Each step runs only while rc is still a success, so rc ends up holding the first error. Values
  // written before that error stay written.
  if (rc == ERROR_SUCCESS) rc = setText(key, L"ProxyServer", values.ProxyServer);
  if (rc == ERROR_SUCCESS) rc = setText(key, L"ProxyOverride", values.ProxyOverride);
  if (rc == ERROR_SUCCESS) {
    if (values.AutoConfigURL.empty()) {
      // An empty address is stored as no value at all, and one that was already absent is no
      // error. ReadInternetSettings gives the default for it again.
      rc = RegDeleteValueW(key, L"AutoConfigURL");
      if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
    } else {
      rc = setText(key, L"AutoConfigURL", values.AutoConfigURL);
    }
  }
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) {
    *error = "Internet Settings: " + win::ErrorText(DWORD(rc));
    return false;
  }
  return true;
}

// To be called after WriteInternetSettings, since listeners read the registry again. The first
// option announces the change, the second makes WinINet reload its proxy data.
void AnnounceInternetSettingsChanged(const std::string&) {
  InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
  InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
}

// An empty map, which RestoreDesktopProxy accepts and ignores, so callers need no special case for
// Windows.
std::map<std::string, std::string> ReadDesktopProxy() { return {}; }

void RestoreDesktopProxy(const std::map<std::string, std::string>&) {}

}  // namespace platform
