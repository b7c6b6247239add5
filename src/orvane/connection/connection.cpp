// Connection control: the connect/disconnect state machine, the watch task and the diagnosis.
#include "orvane/connection/connection.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "orvane/app_log.h"
#include "orvane/awg/awg.h"
#include "orvane/awg/helper.h"
#include "orvane/http_clients.h"
#include "orvane/probe/probe.h"
#include "orvane/seams.h"
#include "orvane/settings/settings.h"
#include "orvane/state.h"
#include "orvane/sysproxy/system_proxy.h"
#include "orvane/xcfg/config_builder.h"
#include "orvane/xcfg/link.h"
#include "tessik/core/instance.h"
#include "tessik/features/stats/stats.h"
#include "tessik/infra/conf/loader.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class RealClock final : public ConnectionClock {
 public:
  Clock::time_point now() override { return Clock::now(); }
  int64_t unixMillis() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch()).count();
  }
  void sleepFor(std::chrono::milliseconds d, const std::function<bool()>& wake) override {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, d, wake);
  }
  void notify() override {
    // Taking the lock orders the change a sleeper waits for before its next look at wake().
    { std::lock_guard lk(mu_); }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

// Process-wide connection values. They are never destroyed: a connect or watch task may still be
// finishing a check when the program leaves, and must not find them gone.
struct Conn {
  std::mutex vpnMu;                                      // the connection lock
  std::atomic<int64_t> gen{0};
  std::shared_ptr<tessik::core::Instance> inst;          // under vpnMu
  std::atomic<std::shared_ptr<tessik::core::Instance>> statsInst;
  std::atomic<bool> shutdown{false};
  bool killSwitch = false;                               // of the attempt in progress, under vpnMu

  std::mutex statusMu;                                   // innermost
  VpnStatus status;

  std::mutex clockMu;
  std::shared_ptr<ConnectionClock> clock = std::make_shared<RealClock>();
  std::vector<std::string> directURLs;                   // under clockMu; empty: the settings

  // Watch tasks still running: the program's exit waits for them, so none runs on into static
  // destruction from inside a check or a diagnosis.
  std::mutex watchMu;
  std::condition_variable watchCv;
  int watches = 0;                                       // under watchMu
};

Conn& conn() {
  static Conn* c = new Conn;
  return *c;
}

// The page's line for the connection lock (ConnectionTurn). Never destroyed, like Conn.
struct TurnLine {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t next = 0;         // the number the next command gets
  uint64_t served = 0;       // every number below this one has been served
  std::set<uint64_t> early;  // served out of order (dropped unused while an earlier one waited)
};

TurnLine& turnLine() {
  static TurnLine* t = new TurnLine;
  return *t;
}

// The connection lock, taken in the caller's turn; the turn is served once the lock is held.
std::unique_lock<std::mutex> lockInTurn(ConnectionTurn& turn) {
  turn.wait();
  std::unique_lock lk(conn().vpnMu);
  turn.done();
  return lk;
}

std::shared_ptr<ConnectionClock> clock() {
  std::lock_guard lk(conn().clockMu);
  return conn().clock;
}

// Sleeps d unless the generation moves away from my or the program ends; false when woken.
bool pause(int64_t my, std::chrono::milliseconds d) {
  Conn& c = conn();
  auto woken = [&] { return c.gen.load() != my || c.shutdown.load(); };
  clock()->sleepFor(d, woken);
  return !woken();
}

int64_t bumpGen() {
  int64_t g = ++conn().gen;
  clock()->notify();
  return g;
}

template <typename F>
void withStatus(F f) {
  std::lock_guard lk(conn().statusMu);
  f(conn().status);
}

// Withdraws the stats reference before the instance closes, so no reader counts on a core that
// is going away; the AmneziaWG helper ends with every core. Called with vpnMu held.
void stopCoreLocked() {
  Conn& c = conn();
  if (c.inst) {
    c.statsInst.store(nullptr);
    (void)c.inst->Close();
    c.inst.reset();
  }
  awg::stopAWG();
}

// With vpnMu held.
void fail(const std::string& code) {
  Conn& c = conn();
  stopCoreLocked();
  withStatus([&](VpnStatus& s) { s.error = code; });
  logLine("подключение: ошибка %s", code);
  if (c.killSwitch) {
    enableProxy();
    withStatus([&](VpnStatus& s) { s.state = "blocked"; });
  } else {
    restoreProxy();
    withStatus([&](VpnStatus& s) { s.state = "error"; });
  }
}

// A TCP connection to host:port within limit; gives up early when the program ends.
bool reachable(const std::string& address, std::chrono::milliseconds limit) {
  namespace asio = boost::asio;
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto deadline = Clock::now() + limit;
  asio::io_context io;
  boost::system::error_code ec;
  auto endpoints = asio::ip::tcp::resolver(io).resolve(host, port, ec);
  if (ec) return false;
  for (const auto& entry : endpoints) {
    asio::ip::tcp::socket sock(io);
    std::optional<boost::system::error_code> result;
    sock.async_connect(entry.endpoint(), [&](const boost::system::error_code& e) { result = e; });
    io.restart();
    while (!result && !conn().shutdown.load()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      io.run_for(std::min<std::chrono::milliseconds>(left, std::chrono::milliseconds(200)));
    }
    if (!result) {
      // Give up the attempt: the handler runs (aborted) before the socket goes.
      sock.close(ec);
      io.restart();
      io.run();
    }
    if (result && !*result) return true;
    if (Clock::now() >= deadline || conn().shutdown.load()) return false;
  }
  return false;
}

bool portBusy(const std::string& text) {
  return text.find("bind") != std::string::npos || text.find("address already in use") != std::string::npos ||
         text.find("Only one usage") != std::string::npos;
}

std::string socksAddress() { return "127.0.0.1:" + std::to_string(kSocksPort); }

int64_t wholeSeconds(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock()->now() - since).count();
}

void monitor(int64_t my);

}  // namespace

VpnStatus vpnStatus() {
  std::lock_guard lk(conn().statusMu);
  return conn().status;
}

void setConnectionNotice(const std::string& text) {
  withStatus([&](VpnStatus& s) { s.notice = text; });
}

int64_t connectionGeneration() { return conn().gen.load(); }

std::shared_ptr<ConnectionClock> realConnectionClock() { return std::make_shared<RealClock>(); }

void setConnectionClock(std::shared_ptr<ConnectionClock> c) {
  std::lock_guard lk(conn().clockMu);
  conn().clock = c ? std::move(c) : std::make_shared<RealClock>();
}

void setDirectCheckURLs(std::vector<std::string> urls) {
  std::lock_guard lk(conn().clockMu);
  conn().directURLs = std::move(urls);
}

void connectionShutdown() {
  conn().shutdown.store(true);
  clock()->notify();
}

std::string diagnoseDirect() {
  std::vector<std::string> urls;
  {
    std::lock_guard lk(conn().clockMu);
    urls = conn().directURLs;
  }
  if (urls.empty()) urls = settings().directCheckURLs;
  return diagnoseDirect(urls);
}

std::string diagnoseDirect(const std::vector<std::string>& urls) {
  static const HttpClient direct({ProxyChoice::kDirect, 6s, {}, {}, {}});
  auto status = [](const std::string& url) {
    HttpRequest req;
    req.url = url;
    req.followRedirects = false;
    req.headers.push_back({"Connection", "close"});
    size_t kept = 0;
    req.sink = [&kept](std::string_view piece) {
      kept += piece.size();
      return kept < 4096;
    };
    HttpResponse r = direct.Do(req);
    return r.error.empty() || r.sinkStopped ? r.status : -1;
  };
  for (size_t i = 0; i < 2 && i < urls.size(); ++i)
    if (status(urls[i]) == 204) return "no_traffic";
  if (urls.size() > 2) {
    int home = status(urls[2]);
    if (home >= 200 && home <= 399) return "whitelist";
  }
  return "no_internet";
}

std::string trafficNow() {
  auto inst = conn().statsInst.load();
  if (!inst) return "";
  int64_t down = 0, up = 0;
  if (auto stats = inst->GetFeature<tessik::features::stats::Manager>()) {
    if (auto c = stats->GetCounter("outbound>>>proxy>>>traffic>>>downlink")) down = c->Value();
    if (auto c = stats->GetCounter("outbound>>>proxy>>>traffic>>>uplink")) up = c->Value();
  }
  return std::to_string(down) + "," + std::to_string(up) + "," + std::to_string(clock()->unixMillis());
}

ConnectionTurn ConnectionTurn::take() {
  TurnLine& t = turnLine();
  std::lock_guard lk(t.mu);
  ConnectionTurn turn;
  turn.number_ = t.next++;
  return turn;
}

void ConnectionTurn::wait() const {
  if (!number_) return;
  TurnLine& t = turnLine();
  std::unique_lock lk(t.mu);
  t.cv.wait(lk, [&] { return t.served >= *number_; });
}

void ConnectionTurn::done() {
  if (!number_) return;
  TurnLine& t = turnLine();
  {
    std::lock_guard lk(t.mu);
    if (*number_ == t.served) {
      ++t.served;
      while (!t.early.empty() && *t.early.begin() == t.served) {
        t.early.erase(t.early.begin());
        ++t.served;
      }
    } else if (*number_ > t.served) {
      t.early.insert(*number_);
    }
  }
  number_.reset();
  t.cv.notify_all();
}

void vpnStart(const std::string& link, const ConnectOverrides& overrides, ConnectionTurn turn) {
  Conn& c = conn();
  static std::once_flag probeInstalled;
  std::call_once(probeInstalled, [] { setCoreRunningProbe([] { return conn().statsInst.load() != nullptr; }); });

  std::unique_lock lk = lockInTurn(turn);
  if (c.shutdown.load()) return;
  stopCoreLocked();
  const int64_t my = bumpGen();
  withStatus([](VpnStatus& s) {
    s.state = "connecting";
    s.error.clear();
    s.exitIP.clear();
    s.detail = "Подключаемся к серверу…";
  });
  bool allTraffic = true;
  {
    std::lock_guard sl(stMu);
    auto a = st.Bools.find("allTraffic");
    if (a != st.Bools.end()) allTraffic = a->second;
    auto k = st.Bools.find("killSwitch");
    c.killSwitch = k != st.Bools.end() && k->second;
  }
  if (overrides.killSwitch) c.killSwitch = *overrides.killSwitch;

  xcfg::ServerResult server = xcfg::Server(link);
  if (server.error) {
    fail("bad_link");
    return;
  }
  // The AmneziaWG server is reached through its helper, which proves itself when it starts; every
  // other server gets a test connection first.
  const awg::LinkTarget helper = awg::awgFor(link);
  const bool viaHelper = helper.server.has_value();
  if (viaHelper) {
    if (auto err = awg::startAWG(*helper.server, helper.uuid, helper.host)) {
      logLine("подключение: AmneziaWG не запустился: %s", *err);
      fail("core_start_failed");
      return;
    }
    logLine("подключение: сервер %s, способ AmneziaWG", server.address);
  } else if (!reachable(server.address, 8s)) {
    lk.unlock();
    std::string verdict = diagnoseDirect();
    lk.lock();
    if (c.gen.load() != my) return;
    fail(verdict == "no_traffic" ? "server_unreachable" : verdict);
    return;
  }

  xcfg::BuildResult built = xcfg::Build(link, allTraffic, kSocksPort, kHttpProxyPort);
  if (built.error) {
    logLine("подключение: конфигурация не собрана: %s", built.error->detail);
    fail("core_start_failed");
    return;
  }
  std::string doc = built.document;
  if (viaHelper) {
    awg::ViaResult via = awg::viaAWG(doc);
    if (via.error) {
      logLine("подключение: конфигурация не собрана: %s", *via.error);
      fail("core_start_failed");
      return;
    }
    doc = via.document;
  }
  doc = xcfg::withStats(doc);
  std::string coreError;
  auto config = tessik::conf::LoadConfig("json", std::string_view(doc));
  if (!config.Ok()) {
    coreError = config.error().String();
  } else {
    auto inst = tessik::core::Instance::New(*config);
    if (!inst.Ok()) {
      coreError = inst.error().String();
    } else {
      c.inst = *inst;
      if (auto err = c.inst->Start()) {
        coreError = err.String();
        (void)c.inst->Close();
        c.inst.reset();
      } else {
        c.statsInst.store(c.inst);
      }
    }
  }
  if (!coreError.empty()) {
    logLine("подключение: ядро не запустилось: %s", coreError);
    fail(portBusy(coreError) ? "port_busy" : "core_start_failed");
    return;
  }

  // Verification, without the lock, so a disconnect or a newer connect can step in.
  auto start = clock()->now();
  auto deadline = start + 60s;
  lk.unlock();
  int attempt = 0;
  std::string lastCode;
  probe::Result result;
  for (;;) {
    ++attempt;
    result = probe::Check(socksAddress(), attempt == 1 ? 10s : 15s);
    if (result.OK || clock()->now() > deadline || c.gen.load() != my || c.shutdown.load()) break;
    if (result.Code != lastCode) {
      logLine("подключение: проверка %d не прошла (%s) %s", attempt, result.Code, result.Detail.substr(0, 100));
      lastCode = result.Code;
    }
    int64_t secs = wholeSeconds(start);
    std::string detail;
    if (result.Code == "timeout") {
      detail = formatLog("Сеть отвечает медленно, ждём ответа сервера… %d с", {secs});
    } else if (result.Code == "rejected") {
      detail = formatLog("Сервер ещё получает ключ этого устройства (до 30 секунд)… %d с", {secs});
    } else {
      detail = formatLog("Проверяем соединение… %d с (%s)", {secs, result.Code});
    }
    {
      // Checked under the status lock: a disconnect that already moved the generation has
      // written its own status, which a stale progress text must not overwrite.
      std::lock_guard sl(c.statusMu);
      if (c.gen.load() != my) break;
      c.status.detail = detail;
    }
    if (!pause(my, 3s)) break;
  }
  if (result.OK && attempt > 1) logLine("подключение: прошло с попытки %d за %d с", attempt, wholeSeconds(start));

  std::string code = result.Code;
  if (!result.OK && code != "rejected" && c.gen.load() == my && !c.shutdown.load()) {
    std::string verdict = diagnoseDirect();
    if (verdict != "no_traffic") code = verdict;
  }
  lk.lock();
  if (c.gen.load() != my || c.shutdown.load()) return;
  if (!result.OK) {
    fail(code);
    return;
  }
  enableProxy();
  {
    std::lock_guard sl(stMu);
    st.Link = link;
    st.Bools["wantOn"] = true;
    saveState();
  }
  int64_t now = clock()->unixMillis();
  withStatus([&](VpnStatus& s) {
    s.exitIP = result.ExitIP;
    s.detail.clear();
    s.state = "on";
    s.since = now;
  });
  logLine("подключение: установлено, сервер %s, внешний IP %s, проверка %d мс", server.address, result.ExitIP,
          result.Ms);
  {
    std::lock_guard wl(c.watchMu);
    ++c.watches;
  }
  std::thread([my] {
    monitor(my);
    Conn& c = conn();
    std::lock_guard wl(c.watchMu);
    if (--c.watches == 0) c.watchCv.notify_all();
  }).detach();
}

void vpnStop(ConnectionTurn turn) {
  std::unique_lock lk = lockInTurn(turn);
  bumpGen();
  stopCoreLocked();
  restoreProxy();
  logLine("отключение");
  withStatus([](VpnStatus& s) { s = VpnStatus{}; });
  std::lock_guard sl(stMu);
  st.Bools["wantOn"] = false;
  saveState();
}

bool vpnReapply(ConnectionTurn turn) {
  turn.wait();  // judged after every earlier command has begun; served by the connect, or dropped
  std::string link;
  {
    std::lock_guard sl(stMu);
    link = st.Link;
  }
  std::string state = vpnStatus().state;
  if (link.empty() || (state != "on" && state != "blocked" && state != "degraded")) return false;
  vpnStart(link, {}, std::move(turn));
  return true;
}

void vpnStopBlocking() {
  connectionShutdown();
  vpnStop();
  // Not under vpnMu, which a watch takes on its way out. A watch started before the shutdown was
  // counted under vpnMu, which vpnStop took after it; none starts after.
  Conn& c = conn();
  std::unique_lock wl(c.watchMu);
  c.watchCv.wait(wl, [&] { return c.watches == 0; });
}

namespace {

void monitor(int64_t my) {
  Conn& c = conn();
  int failures = 0;
  for (;;) {
    if (!pause(my, failures == 0 ? 20s : 5s)) return;
    {
      std::lock_guard lk(c.vpnMu);
      std::string state = vpnStatus().state;
      if (c.gen.load() != my || !c.inst || (state != "on" && state != "degraded")) return;
    }
    probe::Result r = probe::Check(socksAddress(), 10s);
    std::string verdict;
    if (!r.OK && failures + 1 >= 3 && c.gen.load() == my) verdict = diagnoseDirect();
    std::lock_guard lk(c.vpnMu);
    if (c.gen.load() != my) return;
    if (r.OK) {
      bool back = false;
      withStatus([&](VpnStatus& s) {
        if (s.state == "degraded") {
          s.state = "on";
          s.error.clear();
          s.detail.clear();
          back = true;
        }
        if (!r.ExitIP.empty()) s.exitIP = r.ExitIP;
      });
      if (back) logLine("связь: через VPN снова идёт трафик");
      failures = 0;
    } else {
      ++failures;
      if (failures > 2 && !verdict.empty()) {
        bool changed = false;
        withStatus([&](VpnStatus& s) {
          if (s.state == "degraded" && s.error == verdict) return;
          s.state = "degraded";
          s.error = verdict;
          s.detail.clear();
          changed = true;
        });
        if (changed) logLine("связь: через VPN не проходит (%s), причина %s", r.Code, verdict);
      }
    }
  }
}

}  // namespace
}  // namespace orvane
