#include "orvane/awg/helper.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "orvane/state.h"
#include "platform/files.h"
#include "platform/process.h"

namespace orvane::awg {
namespace {

using namespace std::chrono_literals;

// awgCmd: the helper we started, held through a pidfd so that killing it can never hit another
// process, and the task that collects its exit.
struct Running {
  std::unique_ptr<platform::ProcessHandle> handle;
  std::thread reaper;
};
std::mutex helperMu;
Running awgCmd;

std::string inData(const char* name) { return dataDir + "/" + name; }

std::optional<std::string> readFile(const std::string& path) { return platform::ReadWholeFile(path); }

// Whether something accepts a TCP connection on 127.0.0.1:port within limit.
bool answers(int port, std::chrono::milliseconds limit) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  std::optional<boost::system::error_code> result;
  sock.async_connect({asio::ip::address_v4::loopback(), uint16_t(port)},
                     [&](const boost::system::error_code& e) { result = e; });
  io.run_for(limit);
  return result && !*result;
}

// The helper file as a running process shows it: the data folder with links resolved.
std::string helperProgramPath() {
  return platform::ResolvedPath(dataDir) + platform::kPathSeparator + kHelperFile;
}

// Ends the helper an earlier run left behind. Only the process our pid file names, and only
// while it runs our helper file in our data folder (a helper file replaced since it started
// still counts): a stale pid file whose id now belongs to some other program ends nothing.
void endStrayHelper() {
  std::string pidFile = inData(kPidFile);
  auto text = readFile(pidFile);
  if (!text) return;
  char* end = nullptr;
  long pid = std::strtol(text->c_str(), &end, 10);
  if (pid > 1 && pid <= INT_MAX && end != text->c_str()) {
    if (auto h = platform::ProcessHandle::Open(platform::Pid(pid))) {
      std::string program = h->Program(), ours = helperProgramPath();
      if (program == ours || program == ours + " (deleted)") {
        h->Kill();
        h->WaitEnded(2s);
      }
    }
  }
  platform::RemoveFile(pidFile);
}

// Writes the helper only when the file there is not already its exact copy.
std::optional<std::string> writeHelper(std::span<const uint8_t> exe) {
  std::string path = inData(kHelperFile);
  std::string_view want(reinterpret_cast<const char*>(exe.data()), exe.size());
  auto have = readFile(path);
  if (have && *have == want) return std::nullopt;
  if (!writeFileAtomic(path, want, 0700)) return "cannot write " + path + ": " + platform::LastFileError();
  return std::nullopt;
}

void stopLocked() {
  if (!awgCmd.handle) return;
  awgCmd.handle->Kill();
  if (awgCmd.reaper.joinable()) awgCmd.reaper.join();
  // The pid file is ours only while it names our helper.
  if (auto text = readFile(inData(kPidFile)); text && *text == std::to_string(awgCmd.handle->pid()))
    platform::RemoveFile(inData(kPidFile));
  awgCmd.handle.reset();
}

}  // namespace

std::optional<std::string> startAWG(const Server& server, const std::string& uuid, const std::string& host) {
  std::lock_guard lk(helperMu);
  stopLocked();
  if (dataDir.empty()) return std::string(kStartFailed) + ": no data folder";
  endStrayHelper();
  std::span<const uint8_t> exe = awgExe();
  // Without a helper there is no tunnel for this server; never carry its traffic another way.
  if (exe.empty()) return std::string(kStartFailed) + ": this build carries no AmneziaWG helper";
  if (auto err = writeHelper(exe)) return err;
  std::string config = inData(kConfigFile);
  if (!writeFileAtomic(config, UAPI(server, uuid, host)))
    return "cannot write " + config + ": " + platform::LastFileError();

  // Readiness must be our own helper's: a port answering before the start belongs to another
  // program, and a port answering after it counts only while our helper still runs.
  if (answers(kHelperPort, 200ms))
    return std::string(kStartFailed) + ": 127.0.0.1:" + std::to_string(kHelperPort) + " is taken by another program";

  platform::SpawnOptions o;
  o.argv = {inData(kHelperFile), "-c", config, "-a", IP(uuid), "-l", "127.0.0.1:" + std::to_string(kHelperPort)};
  std::string error;
  platform::Pid pid = platform::Spawn(o, &error);
  if (pid < 0) return "cannot start " + o.argv[0] + ": " + error;
  // Held before anyone collects its exit, so the handle is the child's own.
  awgCmd.handle = platform::ProcessHandle::Open(pid);
  awgCmd.reaper = std::thread([pid] { platform::WaitProcess(pid); });
  if (!awgCmd.handle) {
    platform::KillProcess(pid, false);
    awgCmd.reaper.join();
    return std::string(kStartFailed) + ": the helper cannot be watched";
  }
  writeFileAtomic(inData(kPidFile), std::to_string(pid));

  for (int attempt = 0; attempt < 50; ++attempt) {
    if (!awgCmd.handle->Running()) break;
    if (answers(kHelperPort, 200ms) && awgCmd.handle->Running()) return std::nullopt;
    std::this_thread::sleep_for(100ms);
  }
  stopLocked();
  return std::string(kStartFailed);
}

void stopAWG() {
  std::lock_guard lk(helperMu);
  stopLocked();
}

int helperPid() {
  std::lock_guard lk(helperMu);
  return awgCmd.handle ? awgCmd.handle->pid() : 0;
}

}  // namespace orvane::awg
