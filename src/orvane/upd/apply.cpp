// The installer's swap and its way back.
#include "orvane/upd/apply.h"

#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvane/upd/package.h"
#include "platform/files.h"

namespace orvane::upd {
namespace {

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string withoutExe(const std::string& path) {
  if (path.size() >= 4 && path.compare(path.size() - 4, 4, ".exe") == 0) return path.substr(0, path.size() - 4);
  return path;
}

bool exists(const std::string& path) { return platform::PathExists(path); }

std::string lastError(const std::string& what) { return what + ": " + platform::LastFileError(); }

std::string removeFile(const std::string& path) {
  if (platform::RemoveFile(path)) return "";
  return lastError("remove " + path);
}

// A running program's file cannot be replaced on Windows, but it can be renamed away: the swap
// below only ever renames the program it replaces.
std::string renameFile(const std::string& from, const std::string& to) {
  if (platform::RenameFile(from, to)) return "";
  return lastError("rename " + from);
}

std::string parentOf(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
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
  platform::File in = platform::File::Open(source, platform::File::Mode::kRead);
  if (!in.ok()) return lastError("open " + source);
  platform::File out = platform::File::Open(destination, platform::File::Mode::kCreate, 0755);
  if (!out.ok()) return lastError("create " + destination);
  std::vector<char> buf(kCopyUnit);
  std::string e;
  for (;;) {
    int64_t n = in.Read(buf.data(), buf.size());
    if (n < 0) {
      e = lastError("read " + source);
      break;
    }
    if (n == 0) break;
    if (!out.WriteAll({buf.data(), size_t(n)})) {
      e = lastError("write " + destination);
      break;
    }
  }
  if (e.empty() && !out.Sync()) e = lastError("flush " + destination);
  // A file that was not fully written must not stay behind as if it were the program.
  if (!out.Close() && e.empty()) e = lastError("close " + destination);
  if (!e.empty()) platform::RemoveFile(destination);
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
    if (!platform::MakeDirs(parentOf(T), 0755)) return fail("write_failed");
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
