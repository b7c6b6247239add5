// Download, file hash and extraction of the update package.
#include "orvane/upd/package.h"

#include <zip.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "crypto/encoding.h"
#include "crypto/sha.h"
#include "orvane/http_clients.h"
#include "platform/files.h"

namespace orvane::upd {
namespace {

UpdError err(ErrKind kind, std::string message) { return UpdError{kind, std::move(message)}; }
UpdError osErr(const std::string& what, const std::string& path) {
  return err(ErrKind::kOther, what + " " + path + ": " + platform::LastFileError());
}

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string hexDigest(crypto::Hasher& h) {
  crypto::Bytes d = h.Final();
  return crypto::HexEncode(d);
}

}  // namespace

std::optional<UpdError> Download(const HttpClient& client, const Entry& entry, const std::string& base,
                                 const std::string& destination,
                                 const std::function<void(int64_t, int64_t)>& progress) {
  if (entry.URL.size() <= base.size() || entry.URL.compare(0, base.size(), base) != 0)
    return err(ErrKind::kURL, "url outside the download base");
  const std::string part = destination + ".part";
  platform::RemoveFile(part);

  platform::File out;
  int64_t done = 0;
  bool tooLong = false;
  std::optional<UpdError> localErr;  // creating or writing the part file
  crypto::Hasher hash(crypto::HashAlg::kSha256);

  HttpRequest req;
  req.url = entry.URL;
  req.acceptStatus = [&](int status) {
    if (status != 200) return false;
    out = platform::File::Open(part, platform::File::Mode::kCreate, 0644);
    if (!out.ok()) localErr = osErr("create", part);
    return out.ok();
  };
  req.sink = [&](std::string_view piece) {
    while (!piece.empty()) {
      std::string_view unit = piece.substr(0, kCopyUnit);
      piece.remove_prefix(unit.size());
      done += int64_t(unit.size());
      if (done > entry.Size) {
        tooLong = true;  // the rest is never read
        return false;
      }
      hash.Update({reinterpret_cast<const uint8_t*>(unit.data()), unit.size()});
      if (!out.WriteAll(unit)) {
        localErr = osErr("write", part);
        return false;
      }
      if (progress) progress(done, entry.Size);
    }
    return true;
  };
  HttpResponse resp = client.Do(req);

  auto dropPart = [&] {
    out.Close();
    platform::RemoveFile(part);
  };
  if (tooLong) {
    dropPart();
    return err(ErrKind::kSize, "package longer than announced");
  }
  if (localErr) {
    dropPart();
    return localErr;
  }
  if (resp.status == 0) {
    dropPart();
    return err(ErrKind::kNetwork, "network: " + resp.error);
  }
  if (resp.status != 200) {
    dropPart();
    return err(ErrKind::kNetwork, "network: http " + std::to_string(resp.status));
  }
  if (out.ok() && !out.Sync()) {
    UpdError e = osErr("flush", part);
    dropPart();
    return e;
  }
  if (!out.Close()) {
    UpdError e = osErr("close", part);
    dropPart();
    return e;
  }
  if (done != entry.Size) {
    platform::RemoveFile(part);
    return err(ErrKind::kSize, "package of " + std::to_string(done) + " bytes, announced " + std::to_string(entry.Size));
  }
  if (hexDigest(hash) != lower(entry.SHA256)) {
    platform::RemoveFile(part);
    return err(ErrKind::kHash, "package hash differs");
  }
  platform::RemoveFile(destination);
  if (!platform::RenameFile(part, destination)) return osErr("rename", part);
  return std::nullopt;
}

FileHash FileSHA256(const std::string& path) {
  FileHash r;
  platform::File in = platform::File::Open(path, platform::File::Mode::kRead);
  if (!in.ok()) {
    r.error = osErr("open", path);
    return r;
  }
  crypto::Hasher hash(crypto::HashAlg::kSha256);
  std::vector<uint8_t> buf(kCopyUnit);
  for (;;) {
    int64_t n = in.Read(buf.data(), buf.size());
    if (n < 0) {
      r.error = osErr("read", path);
      break;
    }
    if (n == 0) break;
    hash.Update({buf.data(), size_t(n)});
    r.bytes += n;
  }
  in.Close();
  r.hex = hexDigest(hash);
  return r;
}

Extracted ExtractExe(const std::string& zipPath, const std::string& name, const std::string& destination) {
  Extracted r;
  int zerr = 0;
  std::unique_ptr<zip_t, void (*)(zip_t*)> archive(zip_open(zipPath.c_str(), ZIP_RDONLY, &zerr),
                                                   [](zip_t* z) { if (z) zip_discard(z); });
  if (!archive) {
    r.error = err(ErrKind::kManifest, "archive unreadable");
    return r;
  }
  // By index, so a second entry of the same name can never be the one taken.
  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  zip_int64_t index = -1;
  for (zip_int64_t i = 0; i < count && index < 0; ++i) {
    const char* n = zip_get_name(archive.get(), zip_uint64_t(i), ZIP_FL_ENC_RAW);
    if (n && name == n) index = i;
  }
  if (index < 0) {
    r.error = err(ErrKind::kManifest, "no " + name + " in the archive");
    return r;
  }
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive.get(), zip_uint64_t(index), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) ||
      st.size < 1 || st.size > zip_uint64_t(kMaxExeSize)) {
    r.error = err(ErrKind::kSize, "program file size out of range");
    return r;
  }
  std::unique_ptr<zip_file_t, void (*)(zip_file_t*)> file(zip_fopen_index(archive.get(), zip_uint64_t(index), 0),
                                                          [](zip_file_t* f) { if (f) zip_fclose(f); });
  if (!file) {
    r.error = err(ErrKind::kOther, std::string("open entry: ") + zip_strerror(archive.get()));
    return r;
  }
  const std::string part = destination + ".part";
  platform::File out = platform::File::Open(part, platform::File::Mode::kCreate, 0755);
  if (!out.ok()) {
    r.error = osErr("create", part);
    return r;
  }
  crypto::Hasher hash(crypto::HashAlg::kSha256);
  std::vector<char> buf(kCopyUnit);
  int64_t copied = 0;
  bool ok = true;
  // One byte past the record is read when there is one, so a longer stream is caught.
  while (copied < kMaxExeSize) {
    size_t want = size_t(std::min<int64_t>(int64_t(buf.size()), kMaxExeSize - copied));
    zip_int64_t n = zip_fread(file.get(), buf.data(), want);
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    hash.Update({reinterpret_cast<const uint8_t*>(buf.data()), size_t(n)});
    if (!out.WriteAll({buf.data(), size_t(n)})) {
      ok = false;
      break;
    }
    copied += n;
  }
  if (!out.Sync()) ok = false;
  if (!out.Close()) ok = false;
  if (!ok || copied != int64_t(st.size)) {
    platform::RemoveFile(part);
    r.error = err(ErrKind::kHash, "unpacked " + std::to_string(copied) + " bytes of " + std::to_string(st.size));
    return r;
  }
  platform::RemoveFile(destination);
  if (!platform::RenameFile(part, destination)) {
    r.error = osErr("rename", part);
    platform::RemoveFile(part);
    return r;
  }
  r.sha256 = hexDigest(hash);
  return r;
}

}  // namespace orvane::upd
