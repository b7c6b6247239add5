// The update package: the download's size stop and hash against a loopback HTTP server that
// serves what each case needs, and the extraction from zips built here (libzip writes them;
// the damaged ones are patched byte by byte, as a broken or hostile package would come).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "crypto/encoding.h"
#include "crypto/sha.h"
#include "orvane/http_clients.h"
#include "orvane/upd/package.h"
#include "support/files.h"

namespace orvane::upd {
namespace {

namespace fs = std::filesystem;

std::string sha256Hex(const std::string& data) {
  auto d = crypto::Sha256({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
  return crypto::HexEncode(d);
}

std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/orvane-pkg-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

// Answers every request with `status` and `body` (its real length as Content-Length), then closes.
class OneAnswerServer {
 public:
  OneAnswerServer(int status, std::string body) : status_(status), body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~OneAnswerServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/download/"; }

 private:
  void run() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, size_t(n));
      }
      std::string out = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: " +
                        std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
      for (size_t off = 0; off < out.size();) {
        ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += size_t(n);
      }
      ::close(c);
    }
  }
  int status_;
  std::string body_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(Download, SizeHashStatusAndAddress) {
  const std::string package(200000, 'z');  // several copy units and curl pieces
  const std::string good = sha256Hex(package);
  struct Case {
    const char* name;
    int status;
    std::string body;
    int64_t size;
    std::string sha;
    bool outsideBase;
    std::string code;
  } cases[] = {
      {"exact", 200, package, int64_t(package.size()), good, false, ""},
      {"upper-case hash", 200, package, int64_t(package.size()), upper(good), false, ""},
      {"one byte longer than announced", 200, package + "!", int64_t(package.size()), good, false, "bad_size"},
      {"much longer than announced", 200, package + std::string(5000000, 'x'), int64_t(package.size()), good, false,
       "bad_size"},
      {"shorter than announced", 200, package.substr(1), int64_t(package.size()), good, false, "bad_size"},
      {"right size, wrong hash", 200, package, int64_t(package.size()), std::string(64, 'a'), false, "bad_hash"},
      {"not found", 404, "missing", int64_t(package.size()), good, false, "network"},
      {"outside the download base", 200, package, int64_t(package.size()), good, true, "bad_url"},
  };
  HttpClient client({ProxyChoice::kEnvironment, std::chrono::seconds(30), {}, {}, {}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    OneAnswerServer server(c.status, c.body);
    const std::string dest = dir.path + "/Orvane.update.zip";
    writeFile(dest + ".part", "left by an earlier attempt");
    Entry e;
    e.URL = c.outsideBase ? "http://127.0.0.1:9/elsewhere/p.zip" : server.base() + "p.zip";
    e.Size = c.size;
    e.SHA256 = c.sha;
    int64_t lastDone = -1, lastTotal = -1;
    auto err = Download(client, e, server.base(), dest, [&](int64_t d, int64_t t) {
      EXPECT_GT(d, lastDone);
      EXPECT_LE(d, c.size);
      lastDone = d;
      lastTotal = t;
    });
    EXPECT_EQ(errCode(err), c.code.empty() ? "failed" : c.code);
    // A refused address is refused before anything is touched.
    if (!c.outsideBase) {
      EXPECT_FALSE(fs::exists(dest + ".part")) << "no part file stays behind";
    }
    if (c.code.empty()) {
      EXPECT_FALSE(err.has_value());
      EXPECT_EQ(testing::ReadWholeFile(dest), package);
      EXPECT_EQ(lastDone, c.size);
      EXPECT_EQ(lastTotal, c.size);
    } else {
      EXPECT_FALSE(fs::exists(dest)) << "only a proven package appears";
    }
  }
}

// A zip built by libzip from (name, content) pairs, stored uncompressed so tests can patch it.
std::string makeZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& files) {
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(z, nullptr);
  for (const auto& [name, content] : files) {
    zip_source_t* s = zip_source_buffer(z, content.data(), content.size(), 0);
    zip_int64_t i = zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8);  // duplicates refused by libzip
    if (i < 0) {
      zip_source_free(s);
      // A second entry of the same name: add it under a placeholder of equal length and rename
      // the bytes afterwards, as a hand-made archive could hold it.
      std::string other = name;
      other[0] = other[0] == 'X' ? 'Y' : 'X';
      s = zip_source_buffer(z, content.data(), content.size(), 0);
      i = zip_file_add(z, other.c_str(), s, ZIP_FL_ENC_UTF_8);
    }
    zip_set_file_compression(z, zip_uint64_t(i), ZIP_CM_STORE, 0);
  }
  EXPECT_EQ(zip_close(z), 0);
  return testing::ReadWholeFile(path);
}

// Every occurrence of a local (PK\3\4) and central (PK\1\2) header gets `patch` applied at the
// field offsets given for each kind.
void patchHeaders(std::string& zip, size_t localOff, size_t centralOff, const std::function<void(char*)>& patch) {
  for (size_t at = 0; (at = zip.find("PK\x03\x04", at)) != std::string::npos; at += 4) patch(&zip[at + localOff]);
  for (size_t at = 0; (at = zip.find("PK\x01\x02", at)) != std::string::npos; at += 4) patch(&zip[at + centralOff]);
}

void put32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = char((v >> (8 * i)) & 0xff);
}
uint32_t get32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | uint8_t(p[i]);
  return v;
}

TEST(ExtractExe, ArchivesGoodAndBad) {
  const std::string exe = "\x7f" "ELF new program " + std::string(70000, 'p');
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::function<void(std::string&)> damage;
    std::string code;  // empty: extracted, with exe's content
  } cases[] = {
      {"the program at the root", {{"readme.txt", "hi"}, {"Orvane.exe", exe}}, nullptr, ""},
      {"in a sub-folder only", {{"app/Orvane.exe", exe}}, nullptr, "bad_manifest"},
      {"name in another case", {{"orvane.exe", exe}}, nullptr, "bad_manifest"},
      {"empty program file", {{"Orvane.exe", ""}}, nullptr, "bad_size"},
      {"duplicate names: the first is taken",
       {{"Orvane.exe", exe}, {"Orvane.exe", "second"}},
       [](std::string& z) {
         size_t at = z.find("Xrvane.exe");
         while (at != std::string::npos) {
           z[at] = 'O';
           at = z.find("Xrvane.exe", at);
         }
       },
       ""},
      {"recorded size beyond the limit", {{"Orvane.exe", exe}},
       [](std::string& z) { patchHeaders(z, 22, 24, [](char* p) { put32(p, uint32_t(kMaxExeSize + 1)); }); },
       "bad_size"},
      {"recorded size one byte short", {{"Orvane.exe", exe}},
       [&](std::string& z) { patchHeaders(z, 22, 24, [&](char* p) { put32(p, uint32_t(exe.size() - 1)); }); },
       "bad_hash"},
      {"broken CRC", {{"Orvane.exe", exe}},
       [](std::string& z) { patchHeaders(z, 14, 16, [](char* p) { put32(p, get32(p) ^ 0x5a5a5a5a); }); },
       "bad_hash"},
      {"not a zip", {}, [](std::string& z) { z = "plainly not an archive"; }, "bad_manifest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string zipPath = dir.path + "/Orvane.update.zip";
    std::string zip = c.files.empty() ? std::string() : makeZip(zipPath, c.files);
    if (c.damage) {
      c.damage(zip);
      writeFile(zipPath, zip);
    }
    const std::string dest = dir.path + "/Orvane.update.exe";
    writeFile(dest, "an older unpacked file");
    Extracted x = ExtractExe(zipPath, kPackageExeName, dest);
    EXPECT_FALSE(fs::exists(dest + ".part"));
    if (c.code.empty()) {
      ASSERT_FALSE(x.error) << x.error->message;
      EXPECT_EQ(testing::ReadWholeFile(dest), exe);
      EXPECT_EQ(x.sha256, sha256Hex(exe));
      EXPECT_EQ(fs::status(dest).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    } else {
      EXPECT_EQ(errCode(x.error), c.code);
    }
  }
}

TEST(FileSHA256, HashAndCount) {
  TempDir dir;
  const std::string data(150000, 'q');
  writeFile(dir.path + "/f", data);
  FileHash h = FileSHA256(dir.path + "/f");
  EXPECT_FALSE(h.error);
  EXPECT_EQ(h.hex, sha256Hex(data));
  EXPECT_EQ(h.bytes, int64_t(data.size()));
  EXPECT_TRUE(FileSHA256(dir.path + "/missing").error);
}

}  // namespace
}  // namespace orvane::upd
