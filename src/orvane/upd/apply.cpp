// The installer's swap and its way back.
#include "orvane/upd/apply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvane/upd/package.h"

namespace orvane::upd {
namespace {

namespace fs = std::filesystem;

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string withoutExe(const std::string& path) {
  if (path.size() >= 4 && path.compare(path.size() - 4, 4, ".exe") == 0) return path.substr(0, path.size() - 4);
  return path;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string lastError(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string removeFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return "";
  return lastError("remove " + path);
}

std::string renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return "";
  return lastError("rename " + from);
}

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string encodeResult(const Result& r) {
  nlohmann::ordered_json j = {{"ok", r.OK}, {"from", r.From}, {"to", r.To}};
  if (!r.Error.empty()) j["error"] = r.Error;
  j["at"] = r.At;
  return j.dump();
}

std::optional<Result> decodeResult(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Result r;
  auto text_ = [&](const char* k, std::string& out) {
    if (!j.contains(k)) return true;
    if (!j[k].is_string()) return false;
    out = j[k].get<std::string>();
    return true;
  };
  if (j.contains("ok")) {
    if (!j["ok"].is_boolean()) return std::nullopt;
    r.OK = j["ok"].get<bool>();
  }
  if (j.contains("at")) {
    if (!j["at"].is_number_integer()) return std::nullopt;
    r.At = j["at"].get<int64_t>();
  }
  if (!text_("from", r.From) || !text_("to", r.To) || !text_("error", r.Error)) return std::nullopt;
  return r;
}

std::string BackupPath(const std::string& target) {
  const std::string stem = withoutExe(target);
  std::string backup = stem + ".old.exe";
  if (exists(backup) && !removeFile(backup).empty()) backup = stem + ".old-" + std::to_string(unixNow()) + ".exe";
  return backup;
}

std::string retry(int n, std::chrono::milliseconds delay, const std::function<std::string()>& action) {
  std::string last;
  for (int i = 0; i < n; ++i) {
    last = action();
    if (last.empty()) return "";
    std::this_thread::sleep_for(delay);
  }
  return last;
}

std::string copyFile(const std::string& source, const std::string& destination) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return lastError("open " + source);
  int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (out < 0) {
    std::string e = lastError("create " + destination);
    ::close(in);
    return e;
  }
  std::vector<char> buf(kCopyUnit);
  std::string e;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      e = lastError("read " + source);
      break;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf.data() + off, size_t(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        e = lastError("write " + destination);
        break;
      }
      off += w;
    }
    if (!e.empty()) break;
  }
  if (e.empty() && ::fsync(out) != 0) e = lastError("flush " + destination);
  // A file that was not fully written must not stay behind as if it were the program.
  if (::close(out) != 0 && e.empty()) e = lastError("close " + destination);
  ::close(in);
  if (!e.empty()) ::unlink(destination.c_str());
  return e;
}

Result Apply(const std::string& T, const std::string& N, const std::string& wantedSha,
             const std::vector<std::string>& args, const Env& env) {
  Result result;
  result.At = unixNow();
  const auto rd = env.RetryDelay.count() ? env.RetryDelay : std::chrono::milliseconds(500);
  auto log = [&](const std::string& line) {
    if (env.Log) env.Log(line);
  };
  auto fail = [&](const std::string& code) {
    result.Error = code;
    if (env.Report) env.Report(result);
    const std::string previous = env.OldExe.empty() ? T : env.OldExe;
    if (exists(previous)) {
      std::string error;
      if (!env.Launch(previous, {}, &error)) log("обновление: не удалось запустить прежнюю версию: " + error);
    }
    return result;
  };

  const bool fresh = !exists(T);
  std::string backup;
  auto rollback = [&] {
    if (fresh) {
      retry(20, rd, [&] { return removeFile(T); });
      return;
    }
    if (exists(T)) {
      const std::string failed = withoutExe(T) + ".failed.exe";
      removeFile(failed);
      if (!retry(20, rd, [&] { return renameFile(T, failed); }).empty()) retry(20, rd, [&] { return removeFile(T); });
    }
    std::string e = retry(20, rd, [&] { return renameFile(backup, T); });
    if (!e.empty()) log("обновление: не удалось вернуть прежнюю версию: " + e);
  };

  FileHash h = FileSHA256(N);
  if (h.error || h.hex != lower(wantedSha)) {
    log("обновление: файл не прошёл повторную проверку SHA-256");
    return fail("bad_hash");
  }
  if (fresh) {
    std::error_code ec;
    fs::create_directories(fs::path(T).parent_path(), ec);
    if (ec) return fail("write_failed");
  }
  backup = BackupPath(T);
  if (!fresh) {
    std::string e = retry(20, rd, [&] { return renameFile(T, backup); });
    if (!e.empty()) {
      log("обновление: файл программы занят: " + e);
      return fail("file_locked");
    }
  }
  const std::string tmp = T + ".tmp";
  if (!copyFile(N, tmp).empty()) {
    rollback();
    return fail("write_failed");
  }
  if (!renameFile(tmp, T).empty()) {
    removeFile(tmp);
    rollback();
    return fail("write_failed");
  }
  std::string error;
  std::unique_ptr<Proc> proc = env.Launch(T, args, &error);
  if (!proc) {
    log("обновление: новая версия не запускается: " + error);
    rollback();
    return fail("start_failed");
  }
  const auto until = std::chrono::steady_clock::now() + env.Wait;
  while (std::chrono::steady_clock::now() < until) {
    if (env.MarkerOK && env.MarkerOK()) {
      result.OK = true;
      log("обновление: новая версия запущена");
      return result;
    }
    if (proc->Exited()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // A version that confirmed between the two looks above and then ended (closed by its user at
  // once) has still proven itself: rolling it back would undo a good update.
  if (env.MarkerOK && env.MarkerOK()) {
    result.OK = true;
    log("обновление: новая версия запущена");
    return result;
  }
  log("обновление: новая версия не подтвердила запуск — возвращаем прежнюю");
  proc->Kill();
  std::this_thread::sleep_for(rd);
  rollback();
  return fail("new_version_failed");
}

}  // namespace orvane::upd
