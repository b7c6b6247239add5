// The self-test mode: on the user's own computer, switch our proxy on and off, fail a connect,
// let a child crash and hang with our proxy on, and put another VPN's script in force; after
// each, look at what the system proxy settings say. Every check goes on after a failure, and
// the user's own settings are written back at the end whatever happened.
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "orvane/app_log.h"
#include "orvane/connection/connection.h"
#include "orvane/run_modes.h"
#include "orvane/selftest/selftest.h"
#include "orvane/state.h"
#include "orvane/sysproxy/system_proxy.h"
#include "platform/files.h"
#include "platform/instance_lock.h"
#include "platform/message_box.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using selftest::descProxy;
using selftest::sameProxy;

// The refusal while the application runs: our checks switch the very settings it holds, and
// its guard would fight ours.
constexpr char kRefusal[] =
    "Самопроверка не запущена: Orvane сейчас работает и держит свои настройки прокси.\n\n"
    "Закройте Orvane и запустите самопроверку снова.";

// A child and its guard get 3 s to act; on a busy computer a child that starts slowly gets up
// to 15 s more before the check reads it as a broken guard.
ProxyBackup settleOn(const std::function<bool(const ProxyBackup&)>& expected) {
  std::this_thread::sleep_for(3s);
  auto deadline = std::chrono::steady_clock::now() + 15s;
  ProxyBackup now = readProxy();
  while (!expected(now) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    now = readProxy();
  }
  return now;
}

platform::SpawnOptions child(const std::string& exe, const char* mode) {
  platform::SpawnOptions o;
  o.argv = {exe, "--selftest-child", mode};
  return o;
}

void checkCrash(selftest::Report& r, const std::string& exe, const ProxyBackup& orig) {
  std::string error;
  platform::Pid pid = platform::Spawn(child(exe, "crash"), &error);
  if (pid > 0) platform::WaitProcess(pid);
  ProxyBackup now = settleOn([&](const ProxyBackup& p) { return sameProxy(p, orig); });
  r.check(sameProxy(now, orig), "3. Аварийный выход: сторож вернул настройки",
          pid > 0 ? descProxy(now) : error);
}

void checkEndTask(selftest::Report& r, const std::string& exe, const ProxyBackup& orig) {
  std::string error;
  platform::Pid pid = platform::Spawn(child(exe, "hang"), &error);
  if (pid <= 0) {
    r.fail("4. Запуск проверки «Снять задачу»", error);
    return;
  }
  ProxyBackup held = settleOn([](const ProxyBackup& p) { return p.Server == ourProxy(); });
  r.check(held.Server == ourProxy(), "4. Зависшее приложение держит прокси Orvane", descProxy(held));
  // The handle keeps the kill on this child even if it ended and its id was taken meanwhile.
  if (auto h = platform::ProcessHandle::Open(pid)) h->Kill();
  platform::WaitProcess(pid);
  ProxyBackup now = settleOn([&](const ProxyBackup& p) { return sameProxy(p, orig); });
  r.check(sameProxy(now, orig), "4. «Снять задачу»: сторож вернул настройки", descProxy(now));
}

void checkOtherPac(selftest::Report& r, const ProxyBackup& orig) {
  if (!orig.PAC.empty()) {
    r.line("5. Пропущено: у вас уже используется PAC (" + orig.PAC + ") — он проверен в шагах 1–4.");
    return;
  }
  ProxyBackup fake;
  fake.Override = orig.Override;
  fake.PAC = selftest::kFakePac;
  writeProxy(fake);
  {
    std::lock_guard lk(stMu);
    st.Proxy.reset();
  }
  enableProxy();
  ProxyBackup mid = readProxy();
  r.check(mid.PAC.empty() && mid.Server == ourProxy(), "5. На время VPN сценарий PAC другого VPN снят",
          descProxy(mid));
  restoreProxy();
  ProxyBackup after = readProxy();
  r.check(sameProxy(after, fake), "5. После отключения PAC другого VPN возвращён", descProxy(after));
  writeProxy(orig);
  ProxyBackup back = readProxy();
  r.check(sameProxy(back, orig), "5. Исходные настройки восстановлены после проверки", descProxy(back));
}

void writeReport(const std::string& exe, const std::string& text) {
  size_t slash = exe.find_last_of("/\\");
  std::string beside = slash == std::string::npos
                           ? std::string(selftest::kReportName)
                           : exe.substr(0, slash) + platform::kPathSeparator + selftest::kReportName;
  writeFileAtomic(beside, text, 0644);
  writeFileAtomic(dataDir + "/" + selftest::kReportName, text, 0600);
}

}  // namespace

int runSelfTest() {
  std::unique_ptr<platform::InstanceLock> lock;
  std::string lockError;
  if (platform::AcquireInstanceLock(kInstanceLockName, &lock, &lockError) == platform::LockResult::kHeldElsewhere) {
    platform::msgBox(kRefusal);
    return 1;
  }

  loadState();
  const std::string exe = platform::exePath();
  selftest::Report r;
  const ProxyBackup orig = readProxy();
  r.line("Исходные настройки прокси: " + descProxy(orig));
  if (orig.Server == ourProxy())
    r.line("Внимание: прокси уже указывает на Orvane — вероятно, остался от прошлого запуска.");

  enableProxy();
  ProxyBackup on = readProxy();
  r.check(on.Enable == 1 && on.Server == ourProxy() && on.PAC.empty(), "1. Подключение включает прокси Orvane",
          descProxy(on));
  restoreProxy();
  ProxyBackup off = readProxy();
  r.check(sameProxy(off, orig), "1. Отключение возвращает прежние настройки", descProxy(off));

  // The kill switch would keep our proxy in force after the failure: this attempt alone goes
  // without it, and the user's own setting is never touched.
  vpnStart(selftest::kTestLink, ConnectOverrides{.killSwitch = false});
  VpnStatus s = vpnStatus();
  r.check(s.state == "error" && s.error == "server_unreachable", "2. Ошибка подключения распознана",
          "состояние=" + s.state + " код=" + s.error);
  ProxyBackup afterError = readProxy();
  r.check(sameProxy(afterError, orig), "2. При ошибке настройки прокси не изменены", descProxy(afterError));

  checkCrash(r, exe, orig);
  checkEndTask(r, exe, orig);
  checkOtherPac(r, orig);

  ProxyBackup fin = readProxy();
  if (!sameProxy(fin, orig)) {
    writeProxy(orig);
    fin = readProxy();
  }
  r.line("");
  r.line(formatLog("Итог: пройдено %d, ошибок %d. Финальные настройки: %s", {r.passes(), r.failures(), descProxy(fin)}));
  writeReport(exe, r.text());
  logLine("самопроверка: пройдено %d, ошибок %d", r.passes(), r.failures());
  platform::msgBox(selftest::summary(r.passes(), r.failures()));
  return 0;
}

}  // namespace orvane
