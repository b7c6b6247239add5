// The install: updStart's download, unpacking and probe, the hand-over to the installer mode,
// the installer itself, and the start-up bookkeeping of update attempts.
#include "orvane/update_install.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "crypto/encoding.h"
#include "crypto/random.h"
#include "orvane/app_log.h"
#include "orvane/connection/connection.h"
#include "orvane/http_clients.h"
#include "orvane/run_modes.h"
#include "orvane/run_values.h"
#include "orvane/seams.h"
#include "orvane/state.h"
#include "orvane/upd/package.h"
#include "orvane/update.h"
#include "orvane/version.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace orvane {
namespace {

constexpr char kWriteTest[] = ".orvane-write-test";
constexpr char kZipName[] = "Orvane.update.zip";
constexpr char kNewExeName[] = "Orvane.update.exe";
constexpr char kProbeFile[] = "update-probe.txt";
constexpr char kResultFile[] = "update-result.json";
constexpr auto kProbeLimit = std::chrono::seconds(20);
constexpr auto kOldProcessLimit = std::chrono::milliseconds(30000);
constexpr int64_t kResultFreshness = 3600;

std::atomic<int64_t> cleanupDelayMs{90000};

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string folderOf(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool busy(const std::string& phase) {
  return phase == "checking" || phase == "downloading" || phase == "verifying" || phase == "restarting";
}

std::string readFile(const std::string& path, bool* ok = nullptr) {
  auto text = platform::ReadWholeFile(path);
  if (ok) *ok = text.has_value();
  return text ? std::move(*text) : std::string();
}

std::string trim(std::string s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// The nonce of --updated comes from the command line and becomes part of a file name: only a
// plain name (the installer makes hex digits) may do so, never a path.
bool plainName(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  return true;
}

bool isHex(const std::string& s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string workDir() { return dataDir + "/update"; }

// The connection as the hand-over and the resume after an update see it. The hand-over's
// disconnect is an ordinary one: when the installer cannot be started this program goes on, and
// the user can connect again.
bool tunnelOn() {
  std::string state = vpnStatus().state;
  return state == "on" || state == "degraded";
}
void tunnelOff() { vpnStop(); }
void tunnelResume(const std::string& link) { vpnStart(link); }

void setResumeVpn(bool on) {
  std::lock_guard lk(stMu);
  st.Bools["resumeVpn"] = on;
  saveState();
}

// Stops the install with the phase "error" and a code.
void installFailed(const std::string& code) { setPhase("error", code); }

// Probe mode of the new program: it must start here and name the expected version.
bool probeNewProgram(const std::string& newFile, const std::string& version) {
  const std::string probe = dataDir + "/" + kProbeFile;
  platform::RemoveFile(probe);
  platform::SpawnOptions o;
  o.argv = {newFile, "--update-probe", probe};
  o.stdoutFile = platform::kNullDevice;
  o.stderrFile = platform::kNullDevice;
  std::string error;
  platform::Pid pid = platform::Spawn(o, &error);
  if (pid < 0) {
    platform::RemoveFile(newFile);
    logLine("обновление: новая версия не запускается: %v", error);
    installFailed("start_failed");
    return false;
  }
  if (!platform::WaitProcess(pid, std::chrono::milliseconds(kProbeLimit))) {
    platform::KillProcess(pid, false);
    platform::WaitProcess(pid);
  }
  if (trim(readFile(probe)) != version) {
    platform::RemoveFile(newFile);
    logLine("обновление: новая версия не прошла проверку запуска");
    installFailed("start_failed");
    return false;
  }
  platform::RemoveFile(probe);
  return true;
}

// Stops the tunnel, remembers whether to resume it, starts the installer and ends this process.
void handOver(const std::string& target, const std::string& cur, const std::string& newFile,
              const std::string& exeSha, const upd::Entry& entry) {
  setPhase("restarting", "");
  bool wasOn = tunnelOn();
  tunnelOff();
  setResumeVpn(wasOn);

  auto refuse = [&](const std::string& code) {
    setResumeVpn(false);
    platform::RemoveFile(newFile);
    installFailed(code);
  };
  std::vector<std::string> values = {target, std::to_string(::getpid()), "", exeSha, kVersion, entry.Version};
  if (cur != target) values.push_back(cur);
  std::string code = startInstaller(newFile, exeSha, values);
  if (!code.empty()) {
    refuse(code);
    return;
  }
  logLine("обновление: установка %s → %s, перезапуск", kVersion, entry.Version);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  std::fflush(nullptr);
  std::_Exit(0);
}

// A started program for the installer: reaped by a thread of its own, killed only while it runs.
class LaunchedProc : public upd::Proc {
 public:
  explicit LaunchedProc(platform::Pid pid) : state_(std::make_shared<Shared>()) {
    state_->pid = pid;
    std::thread([s = state_] {
      platform::WaitProcess(s->pid);
      std::lock_guard lk(s->mu);
      s->exited = true;
    }).detach();
  }
  bool Exited() override {
    std::lock_guard lk(state_->mu);
    return state_->exited;
  }
  void Kill() override {
    std::lock_guard lk(state_->mu);
    if (!state_->exited) platform::KillProcess(state_->pid, false);
  }

 private:
  struct Shared {
    std::mutex mu;
    platform::Pid pid = -1;
    bool exited = false;
  };
  std::shared_ptr<Shared> state_;
};

std::unique_ptr<upd::Proc> launch(const std::string& program, const std::vector<std::string>& args,
                                  std::string* error) {
  platform::SpawnOptions o;
  o.argv = {program};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.workDir = folderOf(program);
  o.newSession = true;
  platform::Pid pid = platform::Spawn(o, error);
  if (pid < 0) return nullptr;
  return std::make_unique<LaunchedProc>(pid);
}

// The leftover names next to the program: the work files and what a swap of the program file
// leaves beside it (its backups, a failed version, a copy in progress).
bool leftoverName(const std::string& name, const std::string& program) {
  for (const char* fixed : {"Orvane.update.exe", "Orvane.update.exe.part", "Orvane.update.zip", "Orvane.update.zip.part"})
    if (name == fixed) return true;
  std::string stem = program;
  if (stem.size() >= 4 && stem.compare(stem.size() - 4, 4, ".exe") == 0) stem.resize(stem.size() - 4);
  if (name == stem + ".failed.exe" || name == program + ".tmp") return true;
  const std::string head = stem + ".old";
  return name.size() >= head.size() + 4 && name.compare(0, head.size(), head) == 0 &&
         name.compare(name.size() - 4, 4, ".exe") == 0;
}

}  // namespace

std::string userInstallPath() {
#ifdef _WIN32
  std::string base = platform::runtimeDir();  // %LOCALAPPDATA%, read as UTF-8
#else
  const char* local = std::getenv("LOCALAPPDATA");
  std::string base = local && *local ? std::string(local) : std::string();
#endif
  if (base.empty()) base = folderOf(dataDir) + "/../Local";
  return base + "/Programs/Orvane/Orvane.exe";
}

std::string startInstaller(const std::string& newFile, const std::string& exeSha, std::vector<std::string> values) {
  // The file could have changed since it was unpacked and probed; what runs as the installer
  // must be exactly what was proven.
  upd::FileHash h = upd::FileSHA256(newFile);
  if (h.error || h.hex != exeSha) {
    logLine("обновление: файл не прошёл повторную проверку SHA-256");
    return "bad_hash";
  }
  crypto::Bytes random(8);
  if (!crypto::RandomBytes(random)) return "start_failed";
  if (values.size() > 2) values[2] = crypto::HexEncode(random);
  platform::SpawnOptions o;
  o.argv = {newFile, "--update-apply"};
  o.argv.insert(o.argv.end(), values.begin(), values.end());
  // Its own session: the installer outlives us and must not get our terminal's signals.
  o.newSession = true;
  std::string error;
  if (!platform::SpawnDetached(o, &error)) {
    logLine("обновление: новая версия не запускается: %v", error);
    return "start_failed";
  }
  return "";
}

void setCleanupDelayForTest(std::chrono::milliseconds delay) { cleanupDelayMs = delay.count(); }

void updStart() {
  upd::Entry entry;
  {
    std::lock_guard lk(updMu);
    if (!updEntry || updPhase == "downloading" || updPhase == "verifying" || updPhase == "restarting") return;
    entry = *updEntry;
    updPhase = "downloading";
    updErr.clear();
    updDone = 0;
    updTotal = entry.Size;
  }
  const std::string cur = platform::exePath();
  std::string target = cur;
  const std::string probe = folderOf(cur) + "/" + kWriteTest;
  bool writable;
  {
    platform::File f = platform::File::Open(probe, platform::File::Mode::kCreate, 0644);
    writable = f.WriteAll("1") && f.Close();
  }
  if (!writable) {
    target = userInstallPath();
    logLine("обновление: папка программы защищена от записи, установка в %s", folderOf(target));
  }
  platform::RemoveFile(probe);
  platform::MakeDirs(workDir());
  platform::RestrictToOwner(workDir());
  const std::string newFile = workDir() + "/" + kNewExeName;
  const std::string zipFile = workDir() + "/" + kZipName;

  logLine("обновление: загрузка %s", entry.Version);
  auto err = upd::Download(updClient(), entry, upd::downloadBase(), zipFile, [](int64_t done, int64_t total) {
    std::lock_guard lk(updMu);
    updDone = done;
    updTotal = total;
  });
  if (err) {
    std::string code = upd::errCode(err);
    logLine("обновление: загрузка не удалась (%s)", code);
    installFailed(code);
    return;
  }
  setPhase("verifying", "");
  upd::Extracted x = upd::ExtractExe(zipFile, upd::kPackageExeName, newFile);
  platform::RemoveFile(zipFile);
  if (x.error) {
    std::string code = upd::errCode(x.error);
    logLine("обновление: архив не распакован (%s)", code);
    installFailed(code);
    return;
  }
  if (!probeNewProgram(newFile, entry.Version)) return;
  handOver(target, cur, newFile, x.sha256, entry);
}

void writeResult(const upd::Result& r) {
  const std::string path = dataDir + "/" + kResultFile;
  writeFileAtomic(path, upd::encodeResult(r));
  logLine("обновление: итог ok=%v %s→%s %s", r.OK, r.From, r.To, r.Error);
}

void cleanLeftovers(const std::string& program) {
  // Under updMu, so an install cannot begin while its files are being removed, and the files of
  // one that is under way (the page may start it by itself at start-up) stay where they are.
  std::lock_guard lk(updMu);
  if (busy(updPhase)) return;
  for (const char* name : {"Orvane.update.exe", "Orvane.update.zip", "Orvane.update.zip.part", "Orvane.update.exe.part"})
    platform::RemoveFile(workDir() + "/" + name);
  const std::string name = nameOf(program);
  const std::string folder = folderOf(program);
  for (const std::string& n : platform::ListFolder(folder))
    if (leftoverName(n, name) && n != name) platform::RemoveFile(folder + "/" + n);
}

void afterStartUpdate() {
  bool read = false;
  const std::string path = dataDir + "/" + kResultFile;
  std::string text = readFile(path, &read);
  if (read) {
    if (auto r = upd::decodeResult(text); r && unixNow() - r->At < kResultFreshness) {
      std::lock_guard lk(updMu);
      updResult = UpdateResult{r->OK, r->From, r->To, r->Error, r->At};
    }
    platform::RemoveFile(path);
  }
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(cleanupDelayMs.load()));
    cleanLeftovers(platform::exePath());
  }).detach();
}

void uiReady() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (plainName(updMarker) && !dataDir.empty()) {
      const std::string marker = dataDir + "/update-ok-" + updMarker;
      writeFileAtomic(marker, kVersion);
      logLine("обновление: версия %s запущена и подтвердила работу", kVersion);
      std::lock_guard lk(updMu);
      updResult = UpdateResult{true, "", kVersion, "", unixNow()};
    }
    bool resume = false;
    std::string link;
    {
      std::lock_guard lk(stMu);
      auto it = st.Bools.find("resumeVpn");
      resume = it != st.Bools.end() && it->second && !st.Link.empty() && !st.Session.empty();
      st.Bools.erase("resumeVpn");
      saveState();
      link = st.Link;
    }
    if (resume) {
      logLine("обновление: VPN был включён — подключаемся снова");
      std::thread([link] { tunnelResume(link); }).detach();
    }
  });
}

bool makeShortcuts(const std::string& program) {
#ifdef _WIN32
  // "Orvane.lnk" on the desktop and in the Start menu's programs. A fixed script: the path
  // arrives only through the environment, never inside the script's text.
  static const char kScript[] = R"ps($ErrorActionPreference = 'Stop'
$exe = $env:ORVANE_EXE
$shell = New-Object -ComObject WScript.Shell
foreach ($dir in @([Environment]::GetFolderPath('Desktop'), [Environment]::GetFolderPath('Programs'))) {
  if ($dir -and (Test-Path -LiteralPath $dir)) {
    $link = $shell.CreateShortcut((Join-Path $dir 'Orvane.lnk'))
    $link.TargetPath = $exe
    $link.WorkingDirectory = Split-Path -Parent $exe
    $link.Save()
  }
}
)ps";
  platform::SpawnOptions o;
  o.argv = {"powershell", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", kScript};
#else
  // A fixed script: the path arrives only through the environment and is quoted for the entry's
  // Exec line here (Desktop Entry quoting: \ " ` $ escaped inside double quotes, % doubled, and
  // the string value's own backslash escape on top).
  static const char kScript[] = R"sh(set -eu
exe=$ORVANE_EXE
case $exe in *'
'*) echo "path with a line break" >&2; exit 1 ;; esac
q=$(printf '%s' "$exe" | sed -e 's/[\\"`$]/\\&/g' -e 's/\\/\\\\/g' -e 's/%/%%/g')
dir=$(dirname -- "$exe")
d=$(printf '%s' "$dir" | sed -e 's/\\/\\\\/g')
entry() {
  mkdir -p -- "$1"
  tmp="$1/.Orvane.desktop.$$"
  printf '[Desktop Entry]\nType=Application\nName=Orvane\nExec="%s"\nPath=%s\nTerminal=false\n' "$q" "$d" > "$tmp"
  chmod 755 "$tmp"
  mv -f -- "$tmp" "$1/Orvane.desktop"
}
entry "${XDG_DATA_HOME:-$HOME/.local/share}/applications"
desk=$(xdg-user-dir DESKTOP 2>/dev/null || true)
if [ -n "$desk" ] && [ "$desk" != "$HOME" ] && [ -d "$desk" ]; then entry "$desk"; fi
)sh";
  platform::SpawnOptions o;
  o.argv = {"/bin/sh", "-c", kScript};
#endif
  o.extraEnv = {"ORVANE_EXE=" + program};
  std::string out, error;
  auto code = platform::RunCaptured(o, std::chrono::seconds(30), &out, &error);
  if (code && *code == 0) {
    logLine("обновление: ярлыки Orvane обновлены");
    return true;
  }
  logLine("обновление: ярлыки не созданы: %v", code ? "exit " + std::to_string(*code) : error);
  return false;
}

int runUpdateApply(const std::vector<std::string>& v) {
  // target pid nonce sha from to oldExe
  const std::string &target = v[0], &nonce = v[2], &sha = v[3], &from = v[4], &to = v[5], &oldExe = v[6];
  // Only the hand-over's own values are taken (the nonce names a file); anything else changes nothing.
  if (!isHex(nonce, 16) || !isHex(sha, 64) || !platform::IsAbsolutePath(target)) return 2;
  loadState();
  char* end = nullptr;
  long pid = std::strtol(v[1].c_str(), &end, 10);
  if (end != v[1].c_str() + v[1].size()) pid = 0;
  if (platform::WaitProcessGoneFor(platform::Pid(pid), kOldProcessLimit) == platform::GoneWait::kRunning) {
    logLine("обновление: прежняя версия не закрылась — обновление отменено");
    writeResult({false, from, to, "old_still_running", unixNow()});
    return 0;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string marker = dataDir + "/update-ok-" + nonce;
  platform::RemoveFile(marker);

  upd::Env env;
  env.Launch = launch;
  env.MarkerOK = [&] { return platform::PathExists(marker); };
  env.Wait = std::chrono::seconds(60);
  env.Log = [](const std::string& line) { logLineText(line); };
  env.RetryDelay = std::chrono::milliseconds(0);
  env.Report = [&](const upd::Result& r) {
    setResumeVpn(false);
    upd::Result out = r;
    out.From = from;
    out.To = to;
    writeResult(out);
  };
  env.OldExe = oldExe;
  upd::Result r = upd::Apply(target, platform::exePath(), sha, {"--updated", nonce}, env);
  platform::RemoveFile(marker);
  if (!r.OK) return 0;
  logLine("обновление: итог ok %s→%s", from, to);
  if (!oldExe.empty() && oldExe != target) makeShortcuts(target);
  return 0;
}

}  // namespace orvane
