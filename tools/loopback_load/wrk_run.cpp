// The wrk driver (see wrk_run.h): writes the Lua script into a temporary folder, runs wrk with
// its output in a file, and reads the one summary line the script's done() prints.
#include "loopback_load/wrk_run.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/process.h"

namespace loopback_load {

namespace {

// Drives one wrk run from generated script to parsed result. The options become a Lua script in a
// fresh temporary folder, wrk runs with its output sent to files there, and the script's final
// line, marked with this tag, is read back into the result. The script's format string and the
// reader must list the same fields in the same order. The folder is removed at the end whether or
// not the run worked.
constexpr std::string_view kSummaryTag = "WRKSUMMARY";

// Makes a quoted Lua literal by putting a backslash before quotes and backslashes: a"b becomes
// "a\"b".
std::string luaString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string script(const WrkOptions& o) {
  std::ostringstream lua;
  lua << "wrk.method = \"GET\"\n"
      << "wrk.path = " << luaString(o.target) << "\n";
  if (!o.host.empty()) lua << "wrk.headers[\"Host\"] = " << luaString(o.host) << "\n";
  if (o.proxyKeepAlive) lua << "wrk.headers[\"Proxy-Connection\"] = \"keep-alive\"\n";
  // wrk gives each thread its own Lua state, so setup() collects the threads and done() later
  // fetches each one's count. init() sets that count to 0 even when no response() is defined,
  // which keeps the sum valid.
  lua << "local threads = {}\n"
         "function setup(thread) table.insert(threads, thread) end\n"
         "function init(args) non2xx = 0 end\n";
  if (o.countNon2xx) {
    lua << "function response(status, headers, body)\n"
           "  if status < 200 or status > 299 then non2xx = non2xx + 1 end\n"
           "end\n";
  }
  lua << "function done(summary, latency, requests)\n"
         "  local bad = 0\n"
         "  for _, t in ipairs(threads) do bad = bad + t:get(\"non2xx\") end\n"
         "  local e = summary.errors\n"
         "  io.write(string.format(\""
      << kSummaryTag
      << " %d %d %d %d %d %d %d %d %d\\n\",\n"
         "    summary.requests, summary.bytes, e.connect, e.read, e.write, e.status, e.timeout, bad,"
         " summary.duration))\n"
         "end\n";
  return lua.str();
}

bool readSummary(const std::string& out, WrkResult& r) {
  std::size_t at = out.find(kSummaryTag);
  if (at == std::string::npos) return false;
  std::istringstream line(out.substr(at + kSummaryTag.size()));
  // Reads the nine numbers in the order done() prints them. A missing or non-numeric field sets
  // the fail state, while reaching the end after the last number does not.
  line >> r.requests >> r.bytes >> r.connectErrors >> r.readErrors >> r.writeErrors >> r.statusErrors >> r.timeouts >>
      r.non2xx >> r.durationUs;
  return !line.fail();
}

}  // namespace

WrkResult RunWrk(const WrkOptions& o) {
  WrkResult r;
  std::string tmpl = (std::filesystem::temp_directory_path() / "wrk-run-XXXXXX").string();
  // Replaces the X characters in place, so tmpl then holds the name of the folder made.
  if (!mkdtemp(tmpl.data())) {
    r.error = "cannot make a temporary folder";
    return r;
  }
  std::filesystem::path dir = tmpl;
  {
    // The inner block closes, and so flushes, the script before wrk is started to read it.
    std::ofstream f(dir / "run.lua");
    f << script(o);
  }
  platform::SpawnOptions spawn;
  spawn.argv = {o.program,
                "-t" + std::to_string(o.threads),
                "-c" + std::to_string(o.connections),
                "-d" + std::to_string(o.seconds) + "s",
                "--timeout",
                std::to_string(o.timeoutSeconds) + "s",
                "-s",
                (dir / "run.lua").string(),
                "http://127.0.0.1:" + std::to_string(o.connectPort) + "/"};
  spawn.stdoutFile = (dir / "out.txt").string();
  spawn.stderrFile = (dir / "err.txt").string();
  std::string err;
  platform::Pid pid = platform::Spawn(spawn, &err);
  if (pid < 0) {
    r.error = "cannot start wrk: " + err;
  } else {
    // Allows the run, one request time-out and 30 seconds more: 3 + 10 + 30 = 43 seconds with the
    // defaults.
    auto code = platform::WaitProcess(pid, std::chrono::seconds(o.seconds + o.timeoutSeconds + 30));
    if (!code) {
      platform::KillProcess(pid, false);
      platform::WaitProcess(pid);
      r.error = "wrk did not finish";
    } else if (*code != 0) {
      r.error = "wrk exited with " + std::to_string(*code);
    }
    std::ifstream out(dir / "out.txt"), errOut(dir / "err.txt");
    std::stringstream all;
    all << out.rdbuf() << errOut.rdbuf();
    r.output = all.str();
    // The summary is parsed only after a clean exit, so an earlier error text is not overwritten;
    // the output is kept either way.
    if (r.error.empty()) {
      r.ok = readSummary(r.output, r);
      if (!r.ok) r.error = "no summary in wrk's output";
    }
  }
  std::error_code ec;
  // Passing an error code keeps a failed removal from throwing and losing the result.
  std::filesystem::remove_all(dir, ec);
  return r;
}

}  // namespace loopback_load
