// Child processes through CreateProcessW: the command line quoted from the argument vector the
// way the C runtime splits it again (no shell), no window, and only the three standard handles
// inherited: an explicit handle list, so an inheritable handle that another thread makes at the
// same moment never reaches the child.
//
// A process id stands for the process until it is waited for; the handle that CreateProcessW
// gave is kept in a table until then, so the id cannot be reused meanwhile. Exit codes are the
// child's own; a child ended by KillProcess or ProcessHandle::Kill exits with 137 (128 + 9), as
// a killed child reads on Linux.
#include "platform/process.h"

#include <io.h>
#include <windows.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "platform/windows/wide.h"

namespace platform {
namespace {

constexpr UINT kKilledCode = 137;

std::mutex childrenMu;
std::map<Pid, HANDLE>& children() {
  static auto* m = new std::map<Pid, HANDLE>;
  return *m;
}

HANDLE childHandle(Pid pid) {
  std::lock_guard lock(childrenMu);
  auto it = children().find(pid);
  return it == children().end() ? nullptr : it->second;
}

void forgetChild(Pid pid) {
  std::lock_guard lock(childrenMu);
  auto it = children().find(pid);
  if (it == children().end()) return;
  CloseHandle(it->second);
  children().erase(it);
}

// One argument quoted so that CommandLineToArgvW and the C runtime give it back unchanged.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (auto it = arg.begin();; ++it) {
    size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
      line += L'"';
    } else {
      line.append(backslashes, L'\\');
      line += *it;
    }
  }
  line += L'"';
}

bool sameName(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), int(a.size()), b.data(), int(b.size()), TRUE) == CSTR_EQUAL;
}

// Our environment with the changes, as the double-NUL-terminated block CreateProcessW takes.
std::wstring environmentBlock(const std::vector<std::string>& extra, const std::vector<std::string>& remove) {
  std::vector<std::wstring> entries;
  if (wchar_t* env = GetEnvironmentStringsW()) {
    for (const wchar_t* p = env; *p; p += wcslen(p) + 1) entries.emplace_back(p);
    FreeEnvironmentStringsW(env);
  }
  auto nameOf = [](const std::wstring& e) {
    // Entries such as "=C:=C:\dir" start with '='; their name runs to the second one.
    size_t at = e.find(L'=', e.empty() || e[0] != L'=' ? 0 : 1);
    return e.substr(0, at);
  };
  std::vector<std::wstring> names;
  for (const auto& x : extra) names.push_back(win::Wide(x.substr(0, x.find('='))));
  for (const auto& x : remove) names.push_back(win::Wide(x));
  std::vector<std::wstring> out;
  for (auto& e : entries) {
    std::wstring name = nameOf(e);
    if (std::none_of(names.begin(), names.end(), [&](const std::wstring& n) { return sameName(n, name); }))
      out.push_back(std::move(e));
  }
  for (const auto& x : extra) out.push_back(win::Wide(x));
  std::wstring block;
  for (const auto& e : out) {
    block += e;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// The program to start: argv[0] with a folder as it is, else looked up the way the system
// finds programs (the program's own folder excluded: that lookup is what CreateProcessW's
// own search would add).
std::wstring programPath(const std::string& arg0) {
  std::wstring name = win::Wide(arg0);
  if (name.find_first_of(L"\\/:") != std::wstring::npos) return name;
  std::wstring found(32768, L'\0');
  DWORD n = SearchPathW(nullptr, name.c_str(), L".exe", DWORD(found.size()), found.data(), nullptr);
  if (n == 0 || n >= found.size()) return name;
  found.resize(n);
  return found;
}

HANDLE inheritableCopy(HANDLE h) {
  if (!h || h == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return nullptr;
  return copy;
}

HANDLE createOutputFile(const std::string& path) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(win::Wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

void writeAllAndClose(HANDLE h, std::string data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    DWORD n = 0;
    if (!WriteFile(h, p, DWORD(std::min<size_t>(left, 1 << 20)), &n, nullptr) || n == 0) break;
    p += n;
    left -= n;
  }
  CloseHandle(h);
}

// Starts the child; on success *process holds its handle (the caller closes it).
Pid spawnWith(const SpawnOptions& options, HANDLE stdoutOverride, HANDLE* process, std::string* error) {
  if (options.argv.empty()) {
    *error = "empty argument vector";
    return -1;
  }
  std::wstring program = programPath(options.argv[0]);
  std::wstring line;
  for (size_t i = 0; i < options.argv.size(); ++i) {
    if (i) line += L' ';
    appendQuoted(line, i == 0 ? program : win::Wide(options.argv[i]));
  }

  HANDLE in = nullptr, out = nullptr, err = nullptr, inWrite = nullptr;
  auto closeAll = [&] {
    for (HANDLE h : {in, out, err})
      if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  };
  if (options.stdinData) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    if (!CreatePipe(&in, &inWrite, &sa, 0)) {
      *error = win::ErrorText(GetLastError());
      return -1;
    }
    SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
  } else {
    in = inheritableCopy(GetStdHandle(STD_INPUT_HANDLE));
  }
  if (stdoutOverride) {
    out = inheritableCopy(stdoutOverride);
  } else if (!options.stdoutFile.empty()) {
    out = createOutputFile(options.stdoutFile);
  } else if (options.stdoutFd >= 0) {
    out = inheritableCopy(reinterpret_cast<HANDLE>(_get_osfhandle(options.stdoutFd)));
  } else {
    out = inheritableCopy(GetStdHandle(STD_OUTPUT_HANDLE));
  }
  if (!options.stderrFile.empty())
    err = createOutputFile(options.stderrFile);
  else
    err = inheritableCopy(GetStdHandle(STD_ERROR_HANDLE));
  if (out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE) {
    *error = (out == INVALID_HANDLE_VALUE ? options.stdoutFile : options.stderrFile) + ": " +
             win::ErrorText(GetLastError());
    closeAll();
    if (inWrite) CloseHandle(inWrite);
    return -1;
  }

  std::vector<HANDLE> inherit;
  for (HANDLE h : {in, out, err})
    if (h && std::find(inherit.begin(), inherit.end(), h) == inherit.end()) inherit.push_back(h);

  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<unsigned char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  bool haveAttrs = InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize);
  if (haveAttrs && !inherit.empty())
    haveAttrs = UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                          inherit.size() * sizeof(HANDLE), nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = haveAttrs ? attrs : nullptr;

  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  flags |= options.newSession ? (CREATE_NO_WINDOW | DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP) : CREATE_NO_WINDOW;
  std::wstring env = environmentBlock(options.extraEnv, options.removeEnv);
  std::wstring dir = win::Wide(options.workDir);
  PROCESS_INFORMATION pi{};
  // Without the handle list nothing may be inherited at all.
  BOOL inheritHandles = haveAttrs && !inherit.empty();
  BOOL ok = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, inheritHandles, flags, env.data(),
                           dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
  DWORD e = GetLastError();
  if (haveAttrs) DeleteProcThreadAttributeList(attrs);
  closeAll();
  if (!ok) {
    if (inWrite) CloseHandle(inWrite);
    *error = options.argv[0] + ": " + win::ErrorText(e);
    return -1;
  }
  CloseHandle(pi.hThread);
  if (inWrite) {
    // A child that never reads must not block us: feed it from a thread of its own.
    std::thread(writeAllAndClose, inWrite, *options.stdinData).detach();
  }
  *process = pi.hProcess;
  return Pid(pi.dwProcessId);
}

std::optional<int> waitHandle(HANDLE h, std::optional<std::chrono::milliseconds> timeout) {
  DWORD ms = timeout ? DWORD(std::clamp<long long>(timeout->count(), 0, INFINITE - 1)) : INFINITE;
  DWORD r = WaitForSingleObject(h, ms);
  if (r == WAIT_TIMEOUT) return std::nullopt;
  if (r != WAIT_OBJECT_0) return -1;
  DWORD code = 0;
  if (!GetExitCodeProcess(h, &code)) return -1;
  return int(code);
}

// When the process started; 0 when unknown.
ULONGLONG creationTime(HANDLE h) {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(h, &created, &exited, &kernel, &user)) return 0;
  return (ULONGLONG(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

HANDLE openForWatch(Pid pid, DWORD extra = 0) {
  if (pid <= 0) return nullptr;
  return OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | extra, FALSE, DWORD(pid));
}

}  // namespace

Pid Spawn(const SpawnOptions& options, std::string* error) {
  HANDLE h = nullptr;
  Pid pid = spawnWith(options, nullptr, &h, error);
  if (pid < 0) return -1;
  std::lock_guard lock(childrenMu);
  children()[pid] = h;
  return pid;
}

std::optional<int> WaitProcess(Pid pid, std::optional<std::chrono::milliseconds> timeout) {
  HANDLE h = childHandle(pid);
  if (!h) return -1;
  auto code = waitHandle(h, timeout);
  if (code) forgetChild(pid);
  return code;
}

bool KillProcess(Pid pid, bool graceful) {
  if (pid <= 0) return false;
  if (graceful) {
    // Windows has no termination request for a process as such: its windows are asked to
    // close, as the task manager's "end task" does. False when it has none.
    struct Ask {
      DWORD pid;
      bool asked = false;
    } ask{DWORD(pid)};
    EnumWindows(
        [](HWND w, LPARAM p) -> BOOL {
          auto* a = reinterpret_cast<Ask*>(p);
          DWORD owner = 0;
          GetWindowThreadProcessId(w, &owner);
          if (owner == a->pid && PostMessageW(w, WM_CLOSE, 0, 0)) a->asked = true;
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&ask));
    return ask.asked;
  }
  if (HANDLE h = childHandle(pid)) return TerminateProcess(h, kKilledCode);
  HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, DWORD(pid));
  if (!h) return false;
  BOOL ok = TerminateProcess(h, kKilledCode);
  CloseHandle(h);
  return ok;
}

bool SpawnDetached(const SpawnOptions& options, std::string* error) {
  HANDLE h = nullptr;
  if (spawnWith(options, nullptr, &h, error) < 0) return false;
  CloseHandle(h);  // nothing to reap on Windows
  return true;
}

bool WaitProcessGone(Pid pid, bool startedBeforeUs) {
  HANDLE h = openForWatch(pid);
  if (!h) return false;
  if (startedBeforeUs) {
    // Compared once the handle is held: a process that started after us cannot be the one
    // whose id we were handed, so that one is gone.
    ULONGLONG theirs = creationTime(h), ours = creationTime(GetCurrentProcess());
    if (theirs != 0 && ours != 0 && theirs > ours) {
      CloseHandle(h);
      return false;
    }
  }
  WaitForSingleObject(h, INFINITE);
  CloseHandle(h);
  return true;
}

GoneWait WaitProcessGoneFor(Pid pid, std::chrono::milliseconds limit) {
  HANDLE h = openForWatch(pid);
  if (!h) return GoneWait::kNoProcess;
  DWORD r = WaitForSingleObject(h, DWORD(std::clamp<long long>(limit.count(), 0, INFINITE - 1)));
  CloseHandle(h);
  return r == WAIT_OBJECT_0 ? GoneWait::kEnded : GoneWait::kRunning;
}

std::optional<int> RunCaptured(const SpawnOptions& options, std::chrono::milliseconds timeout, std::string* out,
                               std::string* error) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) {
    *error = win::ErrorText(GetLastError());
    return std::nullopt;
  }
  SpawnOptions o = options;
  o.stdoutFile.clear();
  HANDLE process = nullptr;
  Pid pid = spawnWith(o, writeEnd, &process, error);
  CloseHandle(writeEnd);
  if (pid < 0) {
    CloseHandle(readEnd);
    return std::nullopt;
  }
  // Read until the child's end closes (normally by its ending) or the time is up; the pipe is
  // polled, so a grandchild that keeps the write end cannot hold us past the limit.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool late = false;
  char buf[4096];
  for (;;) {
    DWORD avail = 0;
    if (!PeekNamedPipe(readEnd, nullptr, 0, nullptr, &avail, nullptr)) break;  // closed: all read
    if (avail > 0) {
      DWORD n = 0;
      if (!ReadFile(readEnd, buf, std::min<DWORD>(avail, sizeof buf), &n, nullptr) || n == 0) break;
      out->append(buf, n);
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      late = true;
      break;
    }
    Sleep(5);
  }
  CloseHandle(readEnd);
  std::optional<int> code;
  if (!late) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    code = waitHandle(process, std::max(left, std::chrono::milliseconds(100)));
  }
  if (!code) {
    TerminateProcess(process, kKilledCode);
    WaitForSingleObject(process, INFINITE);
    *error = options.argv[0] + ": did not finish in time";
  }
  CloseHandle(process);
  return code;
}

// The process handle is kept in the int that holds a descriptor on Linux: kernel handles carry
// only 32 significant bits, which Windows guarantees for handles shared with 32-bit programs.
std::unique_ptr<ProcessHandle> ProcessHandle::Open(Pid pid) {
  HANDLE h = openForWatch(pid, PROCESS_TERMINATE);
  if (!h) return nullptr;
  return std::unique_ptr<ProcessHandle>(new ProcessHandle(pid, int(reinterpret_cast<intptr_t>(h))));
}

namespace {
HANDLE asHandle(int fd) { return reinterpret_cast<HANDLE>(intptr_t(fd)); }
}  // namespace

ProcessHandle::~ProcessHandle() { CloseHandle(asHandle(fd_)); }

bool ProcessHandle::Running() const { return WaitForSingleObject(asHandle(fd_), 0) == WAIT_TIMEOUT; }

std::string ProcessHandle::Program() const {
  std::wstring buf(32768, L'\0');
  DWORD n = DWORD(buf.size());
  if (!QueryFullProcessImageNameW(asHandle(fd_), 0, buf.data(), &n) || !Running()) return {};
  buf.resize(n);
  return win::Utf8(buf);
}

bool ProcessHandle::Kill() const { return Running() && TerminateProcess(asHandle(fd_), kKilledCode); }

bool ProcessHandle::WaitEnded(std::chrono::milliseconds limit) const {
  return WaitForSingleObject(asHandle(fd_), DWORD(std::clamp<long long>(limit.count(), 0, INFINITE - 1))) ==
         WAIT_OBJECT_0;
}

}  // namespace platform
