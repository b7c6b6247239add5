// Files on Windows through the wide-character calls, so that a profile folder outside the ANSI
// code page (a Cyrillic user name) works. Handles are not inheritable; files are opened sharing
// reading, writing and deletion, so another of our processes may append to or rename them.
#include "platform/files.h"

#include <windows.h>

#include <cctype>

#include "platform/windows/wide.h"

namespace platform {
namespace {

// Error code of the latest recorded failure on this thread. Successful calls leave it alone, so
// LastFileError means something only right after a call that reported failure.
thread_local DWORD lastError = 0;

// Returns false so that callers can write "call || failed()". It must run before any other system
// call, which could overwrite the code GetLastError gives.
bool failed() {
  lastError = GetLastError();
  return false;
}

HANDLE raw(intptr_t h) {
  return reinterpret_cast<HANDLE>(h);
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

// The unnamed permission argument has no effect here. On failure the returned File holds no
// handle, so ok() is what tells the caller.
File File::Open(const std::string& path, Mode mode, unsigned) {
  // These defaults are the kCreate case: an existing file is emptied, a missing one made.
  DWORD access = GENERIC_WRITE, disposition = CREATE_ALWAYS;
  switch (mode) {
    case Mode::kRead:
      access = GENERIC_READ;
      disposition = OPEN_EXISTING;
      break;
    case Mode::kCreate:
      break;
    case Mode::kCreateNew:
      // CREATE_NEW fails when the file already exists, so of several callers racing for one name a
      // single one succeeds.
      disposition = CREATE_NEW;
      break;
    case Mode::kAppend:
      // Append access without general write access makes the system put each write at the current
      // end of the file, even when another process has extended it meanwhile.
      access = FILE_APPEND_DATA | SYNCHRONIZE;
      disposition = OPEN_ALWAYS;
      break;
  }
  File f;
  HANDLE h = CreateFileW(win::Wide(path).c_str(), access, kShareAll, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    failed();
    return f;
  }
  f.handle_ = reinterpret_cast<intptr_t>(h);
  return f;
}

// Returns the number of bytes read, 0 at the end, -1 on error. It may be fewer than size, so a
// caller that needs them all has to loop.
int64_t File::Read(void* buffer, size_t size) {
  if (!ok()) return -1;
  DWORD n = 0;
  // ReadFile counts in 32 bits; without the cap a larger size_t would be cut off, 4 GiB becoming
  // 0.
  DWORD want = size > 0x40000000 ? 0x40000000 : DWORD(size);
  if (!ReadFile(raw(handle_), buffer, want, &n, nullptr)) {
    // The writer of a pipe has closed its end, which is the end of the data and not an error.
    if (GetLastError() == ERROR_BROKEN_PIPE) return 0;
    failed();
    return -1;
  }
  return n;
}

bool File::WriteAll(std::string_view data) {
  if (!ok()) return false;
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    DWORD n = 0;
    DWORD want = left > 0x40000000 ? 0x40000000 : DWORD(left);
    // A write that succeeds with 0 bytes counts as failure, since the loop would otherwise never
    // end.
    if (!WriteFile(raw(handle_), p, want, &n, nullptr) || n == 0) return failed();
    p += n;
    left -= n;
  }
  return true;
}

bool File::Sync() {
  return ok() && (FlushFileBuffers(raw(handle_)) || failed());
}

bool File::Close() {
  if (!ok()) return true;
  HANDLE h = raw(handle_);
  // Cleared before CloseHandle, so that even after a failed close a second Close does nothing and
  // returns true.
  handle_ = kNone;
  return CloseHandle(h) || failed();
}

bool MakeDirs(const std::string& path, unsigned) {
  // Every level in turn; drive roots and \\server\share prefixes simply fail to be made again.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\')
      CreateDirectoryW(win::Wide(path.substr(0, i)).c_str(), nullptr);
  }
  return IsDirectory(path);
}

bool IsDirectory(const std::string& path) {
  DWORD a = GetFileAttributesW(win::Wide(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool PathExists(const std::string& path) {
  return GetFileAttributesW(win::Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES || failed();
}

int64_t FileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA d;
  if (!GetFileAttributesExW(win::Wide(path).c_str(), GetFileExInfoStandard, &d)) {
    failed();
    return -1;
  }
  // The low half is unsigned and adds no sign bits: high 1 and low 5 give 4294967301.
  return (int64_t(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
}

bool RemoveFile(const std::string& path) {
  if (DeleteFileW(win::Wide(path).c_str())) return true;
  DWORD e = GetLastError();
  // A file that is already absent counts as removed, and lastError stays as it was.
  if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return true;
  lastError = e;
  return false;
}

// A file cannot be replaced while any handle to it is open, whatever its sharing: a virus
// scanner, a backup or an indexer reading it for a moment would fail the save. Those readers let
// go within moments, so a refused rename is tried again for about a second before it fails.
bool RenameFile(const std::string& from, const std::string& to) {
  const std::wstring f = win::Wide(from), t = win::Wide(to);
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(f.c_str(), t.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    const DWORD e = GetLastError();
    const bool held = e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION;
    if (!held || attempt == 20) {
      lastError = e;
      return false;
    }
    Sleep(50);
  }
}

// Names only, without the folder, in the order the system gives them. An empty result can also
// mean that the folder could not be read.
std::vector<std::string> ListFolder(const std::string& path) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW d;
  HANDLE h = FindFirstFileW(win::Wide(path + "\\*").c_str(), &d);
  if (h == INVALID_HANDLE_VALUE) return names;
  do {
    std::wstring n = d.cFileName;
    if (n != L"." && n != L"..") names.push_back(win::Utf8(n));
  } while (FindNextFileW(h, &d));
  FindClose(h);
  return names;
}

// "C:\x" and "\\server\share" are absolute; "C:x" and "\x" are not, as they still depend on the
// current folder or drive.
bool IsAbsolutePath(const std::string& path) {
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' && sep(path[2]))
    return true;
  return path.size() >= 2 && sep(path[0]) && sep(path[1]);
}

bool RestrictToOwner(const std::string& folder) {
  return IsDirectory(folder);
}

std::string ResolvedPath(const std::string& path) {
  // Access 0 is enough to ask for the name, and the backup flag is what lets a folder be opened.
  HANDLE h = CreateFileW(win::Wide(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return path;
  std::wstring out(32768, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, out.data(), DWORD(out.size()), FILE_NAME_NORMALIZED);
  CloseHandle(h);
  // On success n leaves out the closing NUL; when the buffer is too small it is the size needed,
  // hence the test against out.size().
  if (n == 0 || n >= out.size()) return path;
  out.resize(n);
  // "\\?\C:\..." is shown as "C:\..."; "\\?\UNC\server\..." as "\\server\...".
  if (out.rfind(L"\\\\?\\UNC\\", 0) == 0) return win::Utf8(L"\\\\" + out.substr(8));
  // Has to come after the UNC test, because this shorter prefix matches those paths too and would
  // leave "UNC\server\...".
  if (out.rfind(L"\\\\?\\", 0) == 0) return win::Utf8(out.substr(4));
  return win::Utf8(out);
}

std::string LastFileError() {
  return win::ErrorText(lastError);
}

}  // namespace platform
