// Classified, rate-limited logging of service API transport failures.
#include "orvane/api/net_fail_log.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "orvane/app_log.h"

namespace orvane {
namespace {

// Unix nanoseconds of the last logged failure; 0 at start; changed only by compare-and-swap.
std::atomic<int64_t> lastNetLog{0};

// One nanosecond short of 20 s: netFailLine refuses a gap up to and including this value, so a
// failure exactly 20 s after the last logged one passes.
constexpr int64_t kWindowNs = 19'999'999'999;

bool contains(const std::string& s, std::string_view word) { return s.find(word) != std::string::npos; }

}  // namespace

// Rules run from top to bottom and the first hit wins, so "TLS handshake timeout" is reported as a
// timeout and not as a TLS failure. A text that matches no rule gets the general reason.
std::string netFailReason(std::string_view errorText) {
  std::string e(errorText);
  std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return std::tolower(c); });
  if (contains(e, "timeout") || contains(e, "deadline")) return "таймаут (сайт не ответил за 25 с)";
  if (contains(e, "no such host") || contains(e, "dns")) return "не найден адрес сайта (DNS)";
  if (contains(e, "refused")) return "соединение отклонено";
  if (contains(e, "reset") || contains(e, "forcibly")) return "соединение сброшено";
  if (contains(e, "tls") || contains(e, "certificate")) return "сбой защищённого соединения";
  return "сбой сети";
}

std::optional<std::string> netFailLine(int64_t nowNs, const std::string& method, const std::string& path,
                                       const std::string& error) {
  int64_t last = lastNetLog.load();
  if (nowNs - last <= kWindowNs) return std::nullopt;
  // Two threads may read the same last value and both pass the time test; only one exchange
  // succeeds, and the loser writes nothing.
  if (!lastNetLog.compare_exchange_strong(last, nowNs)) return std::nullopt;
  // Without a "?" find gives npos and the whole path stays; "/a?b=1" becomes "/a".
  std::string cut = path.substr(0, path.find('?'));
  return "сеть: " + method + " " + cut + " — " + netFailReason(error);
}

void logNetFail(const std::string& method, const std::string& path, const std::string& error) {
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  if (auto line = netFailLine(now, method, path, error)) logLineText(*line);
}

void resetNetFailWindow() { lastNetLog.store(0); }

}  // namespace orvane
