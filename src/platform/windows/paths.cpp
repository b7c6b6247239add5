// Windows folders: the roaming application-data folder (%APPDATA%) for the configuration, the
// local one (%LOCALAPPDATA%) for run-time files.
#include "platform/paths.h"

#include <windows.h>

#include <shlobj.h>

#include "platform/windows/wide.h"

namespace platform {
namespace {

std::string knownFolder(const KNOWNFOLDERID& id) {
  wchar_t* path = nullptr;
  std::string out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path)) && path) out = win::Utf8(path);
  // The system allocates the path and the caller frees it, after a failure too; freeing null does
  // nothing.
  CoTaskMemFree(path);
  return out;
}

}  // namespace

// The environment variable wins over the system's own answer, so a changed APPDATA moves the
// folder. Empty when both fail.
std::string userConfigDir() {
  if (auto dir = win::Env(L"APPDATA"); !dir.empty()) return dir;
  return knownFolder(FOLDERID_RoamingAppData);
}

// Tries the variable, then the known folder, and last the configuration folder.
std::string runtimeDir() {
  if (auto dir = win::Env(L"LOCALAPPDATA"); !dir.empty()) return dir;
  if (auto dir = knownFolder(FOLDERID_LocalAppData); !dir.empty()) return dir;
  return userConfigDir();
}

std::string exePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    if (n == 0) return {};
    // A result equal to the buffer size means the path was cut off, so the buffer doubles, 260 to
    // 520 and so on, until the path fits with its NUL.
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  // Resolve links and short names through the file itself.
  HANDLE h = CreateFileW(buf.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    std::wstring final(32768, L'\0');
    DWORD n = GetFinalPathNameByHandleW(h, final.data(), DWORD(final.size()), FILE_NAME_NORMALIZED);
    CloseHandle(h);
    if (n > 0 && n < final.size()) {
      final.resize(n);
      // "\\?\C:\..." → "C:\..."; a network path "\\?\UNC\server\..." → "\\server\...".
      if (final.rfind(L"\\\\?\\UNC\\", 0) == 0) return win::Utf8(L"\\\\" + final.substr(8));
      if (final.rfind(L"\\\\?\\", 0) == 0) return win::Utf8(final.substr(4));
      return win::Utf8(final);
    }
  }
  // Reached when the file could not be opened or its final name not read: the path as the system
  // gave it.
  return win::Utf8(buf);
}

std::string hostName() {
  wchar_t buf[256];
  // Goes in as the capacity in characters, not bytes, and comes back as the length without the
  // NUL.
  DWORD n = sizeof buf / sizeof buf[0];
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return {};
  return win::Utf8(std::wstring_view(buf, n));
}

}  // namespace platform
