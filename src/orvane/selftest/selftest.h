// The self-test's report and the words it is written in, apart from the run that fills it.
#pragma once

#include <string>
#include <vector>

#include "orvane/state.h"

namespace orvane::selftest {

// The access link of the failing connect check: the all-zero user at a loopback port where
// nothing listens, so the test connection fails at once and the direct-path diagnosis runs.
inline constexpr char kTestLink[] =
    "vless://00000000-0000-0000-0000-000000000000@127.0.0.1:1"
    "?security=reality&sni=selftest.invalid&pbk=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA&sid=ab#selftest";

// The auto-configuration script another VPN would have in force (nothing serves it).
inline constexpr char kFakePac[] = "http://127.0.0.1:9/orvane-selftest.pac";

// The report's file name, next to the executable and in the data folder.
inline constexpr char kReportName[] = "orvane-selftest.txt";

// "включён=1 сервер="…" исключения="…" PAC="…"" of a settings record.
std::string descProxy(const ProxyBackup& p);

// The four settings the system reads are the same (the desktop mirror is not compared).
bool sameProxy(const ProxyBackup& a, const ProxyBackup& b);

class Report {
 public:
  void line(std::string text) { lines_.push_back(std::move(text)); }
  void pass(const std::string& name);
  void fail(const std::string& name, const std::string& detail);
  void check(bool ok, const std::string& name, const std::string& detail) {
    ok ? pass(name) : fail(name, detail);
  }
  int passes() const { return passes_; }
  int failures() const { return failures_; }
  // The lines joined with CR LF, with a final CR LF.
  std::string text() const;

 private:
  std::vector<std::string> lines_;
  int passes_ = 0, failures_ = 0;
};

// The closing message box's text.
std::string summary(int passes, int failures);

}  // namespace orvane::selftest
