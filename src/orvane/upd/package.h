// The update package: its download to a part file with the size stop and a running SHA-256, the
// hash of a file, and the new program file taken out of the zip.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "orvane/upd/manifest.h"

namespace orvane {
class HttpClient;
}

namespace orvane::upd {

inline constexpr int64_t kMaxExeSize = 314572800;
inline constexpr size_t kCopyUnit = 65536;
inline constexpr char kPackageExeName[] = "Orvane.exe";

// Downloads the entry's package to `destination` through `client` (its time limits apply):
// at most entry.Size bytes are taken (one more ends the transfer with kSize), then the count
// and the SHA-256 must match the entry. Only a proven file ever appears under `destination`;
// its part file is removed on every failure. `base` is the download base the URL must lie under.
std::optional<UpdError> Download(const HttpClient& client, const Entry& entry, const std::string& base,
                                 const std::string& destination,
                                 const std::function<void(int64_t done, int64_t total)>& progress);

struct FileHash {
  std::string hex;  // lower case
  int64_t bytes = 0;
  std::optional<UpdError> error;
};
FileHash FileSHA256(const std::string& path);

struct Extracted {
  std::string sha256;  // of the unpacked file, lower-case hex
  std::optional<UpdError> error;
};
// Unpacks the first entry named exactly `name` (no folder part) to `destination`. The byte count
// is checked against the archive's record here: the zip library does not check it.
Extracted ExtractExe(const std::string& zipPath, const std::string& name, const std::string& destination);

}  // namespace orvane::upd
