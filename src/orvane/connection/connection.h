// Connection control: connect, disconnect, the health watch of a running tunnel, the
// direct-path diagnosis, and the status and traffic figures the page polls.
//
// Locks, always in this order: the connection lock (connect, disconnect and the watch's
// decisions; held across core start/stop and the proxy switch, never across a verification
// check or the diagnosis) → stMu → the status lock (only for copying or assigning the six
// status values). Every wait wakes when the generation changes or the program shuts down.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

// The local listeners of a connection's core.
inline constexpr int kSocksPort = 10808;

struct VpnStatus {
  std::string state = "off";  // off connecting on degraded error blocked
  std::string error;
  int64_t since = 0;          // Unix ms when the state last became "on"; 0 after disconnect
  std::string detail;
  std::string exitIP;
  std::string notice;
};

// The six status values, copied together.
VpnStatus vpnStatus();

// What one connect attempt takes in place of the user's stored settings; nothing is stored.
struct ConnectOverrides {
  std::optional<bool> killSwitch;
};

// The page's place in line for the connection. Its commands run as tasks of their own, yet they
// must take effect in the order the page sent them: a disconnect sent after a connect has to win
// even when its task starts first. A command takes its turn when it arrives and hands it to its
// task; a call made with a turn takes the connection lock only after every earlier turn has
// taken it (or has been dropped unused: a turn left unused lets the next ones go when it is
// destroyed). A call without a turn (the program's own: resume, update, self-test, exit) takes
// the lock as it comes.
class ConnectionTurn {
 public:
  ConnectionTurn() = default;  // no place in line
  static ConnectionTurn take();
  ConnectionTurn(ConnectionTurn&& o) noexcept : number_(o.number_) { o.number_.reset(); }
  ConnectionTurn& operator=(ConnectionTurn&&) = delete;
  ConnectionTurn(const ConnectionTurn&) = delete;
  ~ConnectionTurn() { done(); }
  // Waits until every earlier turn has been served; no wait without a place in line.
  void wait() const;
  // This turn has been served: the next one may go. Idempotent.
  void done();

 private:
  std::optional<uint64_t> number_;
};

// Connect with an access link; runs to completion on the calling thread.
void vpnStart(const std::string& link, const ConnectOverrides& overrides = {}, ConnectionTurn turn = {});
// Disconnect; runs to completion on the calling thread.
void vpnStop(ConnectionTurn turn = {});
// Reconnect with the stored link when the state is "on", "blocked" or "degraded" (on the
// calling thread); otherwise nothing. True when it reconnected.
bool vpnReapply(ConnectionTurn turn = {});

// "received,sent,unixMillis" of the running core; empty when none runs (the bridge's "traffic").
std::string trafficNow();

// Disconnect when the program ends (window closed, or a signal in headless mode): every wait
// ends first, so this never waits out a pause; it returns once every watch task has finished
// (a check in flight ends within its limit).
void vpnStopBlocking();

// The notice that the page shows beside "on"; the system proxy module sets it when the user's
// own settings named another proxy or VPN.
void setConnectionNotice(const std::string& text);

// Why the tunnel carries nothing, judged from the direct path: "no_traffic" (the direct
// internet works), "whitelist" (only a domestic page loads) or "no_internet".
std::string diagnoseDirect();
std::string diagnoseDirect(const std::vector<std::string>& urls);

// The generation counter: every connect and disconnect moves it on.
int64_t connectionGeneration();

// Time as connection control sees it. Tests install a clock whose sleeps pass at once, so the
// minute of verification and the watch's pauses take no real time.
class ConnectionClock {
 public:
  virtual ~ConnectionClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual int64_t unixMillis() = 0;
  // Waits for d, or less when wake() turns true; wake() is asked again after every notify.
  virtual void sleepFor(std::chrono::milliseconds d, const std::function<bool()>& wake) = 0;
  // Makes a sleeper look at its wake() again (the generation moved, or shutdown).
  virtual void notify() = 0;
};
std::shared_ptr<ConnectionClock> realConnectionClock();
void setConnectionClock(std::shared_ptr<ConnectionClock> clock);

// The direct-path diagnosis' pages: two generate_204 pages, then the domestic home page.
// Empty: the build's settings.
void setDirectCheckURLs(std::vector<std::string> urls);

// The program is ending: every wait ends, no watch goes on. vpnStopBlocking calls it.
void connectionShutdown();

}  // namespace orvane
