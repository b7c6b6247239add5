// Files by UTF-8 path, alike on every system: what the program writes for itself is created
// owner-only where the system has permission bits, never inherited by child processes, and can
// be flushed to disk before a rename makes it the real file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class File {
 public:
  enum class Mode {
    kRead,
    kCreate,     // create or truncate
    kCreateNew,  // fails when the name exists (a link included)
    kAppend,     // create if missing; every write goes to the end
  };

  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // perm: the permission bits of a file it creates where the system has them (on Windows the
  // folder's access list applies instead).
  static File Open(const std::string& path, Mode mode, unsigned perm = 0600);

  bool ok() const { return handle_ != kNone; }
  // Bytes read; 0 at the end; -1 on an error.
  int64_t Read(void* buffer, size_t size);
  // Writes all of data (partial writes are continued); false on an error.
  bool WriteAll(std::string_view data);
  // The data written so far is on disk when this returns true.
  bool Sync();
  // false when closing reports an error (the data may not have been written).
  bool Close();

 private:
  static constexpr intptr_t kNone = -1;
  intptr_t handle_ = kNone;
};

// Makes the folder and every missing one above it (new ones get perm); true when it exists.
bool MakeDirs(const std::string& path, unsigned perm = 0700);
bool IsDirectory(const std::string& path);
// True when anything has that name (a dangling link included).
bool PathExists(const std::string& path);
// The size in bytes; -1 when it cannot be read.
int64_t FileSize(const std::string& path);
// The whole file; nullopt when it cannot be read.
std::optional<std::string> ReadWholeFile(const std::string& path);
// Removes a file; true when it is gone afterwards (also when it never was).
bool RemoveFile(const std::string& path);
// Renames a file, replacing one of the new name. A running program's file can be renamed this
// way on Windows too, though it can be neither removed nor overwritten while it runs.
bool RenameFile(const std::string& from, const std::string& to);
// The names in a folder (not "." or ".."); empty when it cannot be read.
std::vector<std::string> ListFolder(const std::string& path);
// True for a path that names its place from the root (a drive or share on Windows).
bool IsAbsolutePath(const std::string& path);
// Makes an existing folder reachable by its owner alone where the system has permission bits
// (on Windows the profile's access list already does this).
bool RestrictToOwner(const std::string& folder);
// The path with links resolved, in the form the system shows for a running program's file;
// the path as given when it cannot be resolved.
std::string ResolvedPath(const std::string& path);
// The name that swallows whatever is written to it, and the system's own path separator.
#ifdef _WIN32
inline constexpr char kNullDevice[] = "NUL";
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kNullDevice[] = "/dev/null";
inline constexpr char kPathSeparator = '/';
#endif
// The system's text for the last failed call above.
std::string LastFileError();

}  // namespace platform
