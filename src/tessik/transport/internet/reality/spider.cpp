// The spider: when the peer turned out to be the real site, behave for a moment like the browser
// the hello claimed to be — HTTP/2 page requests over the connection already open — then close it.
// Everything here is bounded: path sets, bodies, request counts, pauses, each request's wait and
// the spider's whole life; CloseSpiders() ends every running spider at once.
#include <nghttp2/nghttp2.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "tessik/transport/internet/reality/reality.h"

namespace tessik::internet::reality {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMaxPathsPerName = 256;
constexpr std::size_t kMaxNames = 1024;
constexpr std::size_t kMaxPathLength = 2048;
constexpr std::size_t kMaxBody = 1 << 20;
constexpr auto kRequestDeadline = 10s;
constexpr auto kSpiderLifetime = 60s;
constexpr std::int64_t kMaxCookie = 4096, kMaxTasks = 8, kMaxRequests = 32, kMaxPauseMs = 10000;

std::int64_t clampedDraw(const config::RealityConfig& c, int i, std::int64_t hi) {
  return RandomBetween(std::clamp<std::int64_t>(c.SpiderY[i], 0, hi), std::clamp<std::int64_t>(c.SpiderY[i + 1], 0, hi));
}

struct PathSets {
  std::mutex mu;
  std::map<std::string, std::set<std::string>> byName;
};
PathSets& pathSets() {
  static PathSets* p = new PathSets();
  return *p;
}
// Under the mutex: the name's set, created holding spiderX; null when the map is full.
std::set<std::string>* setOf(PathSets& p, const std::string& name, const std::string& spiderX) {
  auto it = p.byName.find(name);
  if (it != p.byName.end()) return &it->second;
  if (p.byName.size() >= kMaxNames) return nullptr;
  auto& s = p.byName[name];
  s.insert(spiderX);
  return &s;
}

// Every running spider's connection, so an instance's close can end them (held weakly: a spider
// whose executor went away must not be kept alive here).
struct Running {
  std::mutex mu;
  std::map<const UConn*, std::weak_ptr<UConn>> conns;
};
Running& running() {
  static Running* r = new Running();
  return *r;
}

std::string firstPathOf(const config::RealityConfig& c) {
  return !c.SpiderX.empty() && c.SpiderX[0] == '/' && c.SpiderX.size() <= kMaxPathLength ? c.SpiderX : "/";
}

// One HTTP/2 client session over the connection; every task runs on the connection's executor,
// so the session is never touched from two threads.
class H2 : public std::enable_shared_from_this<H2> {
 public:
  struct Response {
    int status = 0;
    std::string body;
  };

  explicit H2(std::shared_ptr<UConn> conn) : conn_(std::move(conn)) {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, onClose);
    nghttp2_session_client_new(&session_, cb, this);
    nghttp2_session_callbacks_del(cb);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2() { nghttp2_session_del(session_); }

  asio::awaitable<void> ReadLoop() {
    auto self = shared_from_this();
    std::vector<std::uint8_t> buf(16384);
    while (!broken_) {
      auto r = co_await conn_->ReadSome(buf);
      if (r.n > 0 && nghttp2_session_mem_recv(session_, buf.data(), r.n) < 0) broken_ = true;
      if (r.err) broken_ = true;
      if (!broken_) co_await flush();
    }
    for (auto& [id, st] : streams_) st->wake.cancel();
  }

  asio::awaitable<std::optional<Response>> Get(const std::vector<std::pair<std::string, std::string>>& headers) {
    auto self = shared_from_this();
    if (broken_) co_return std::nullopt;
    std::vector<nghttp2_nv> nva;
    for (const auto& [k, v] : headers)
      nva.push_back(nghttp2_nv{const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(k.data())),
                               const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(v.data())), k.size(),
                               v.size(), NGHTTP2_NV_FLAG_NONE});
    std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), nullptr, nullptr);
    if (id < 0) co_return std::nullopt;
    auto st = std::make_shared<Stream>(conn_->Socket().get_executor());
    streams_[id] = st;
    co_await flush();
    if (!st->done && !broken_) {
      st->wake.expires_after(kRequestDeadline);
      boost::system::error_code ec;
      co_await st->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    streams_.erase(id);
    if (!st->done) {
      if (!broken_) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        co_await flush();
      }
      co_return std::nullopt;
    }
    if (st->failed) co_return std::nullopt;
    co_return std::move(st->response);
  }

 private:
  struct Stream {
    explicit Stream(asio::any_io_executor ex) : wake(ex) {}
    asio::steady_timer wake;
    Response response;
    bool done = false, failed = false;
  };

  asio::awaitable<void> flush() {
    if (writing_) {
      dirty_ = true;
      co_return;
    }
    writing_ = true;
    do {
      dirty_ = false;
      std::vector<std::uint8_t> out;
      for (;;) {
        const std::uint8_t* data = nullptr;
        auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) broken_ = true;
        if (n <= 0) break;
        out.insert(out.end(), data, data + n);
      }
      if (!out.empty() && !broken_) {
        auto r = co_await net::WriteAllBytes(*conn_, out);
        if (r.err) broken_ = true;
      }
    } while (dirty_ && !broken_);
    writing_ = false;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                      const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto* self = static_cast<H2*>(user);
    auto it = self->streams_.find(frame->hd.stream_id);
    if (it != self->streams_.end() && std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
      std::string v(reinterpret_cast<const char*>(value), valuelen);
      it->second->response.status = std::atoi(v.c_str());
    }
    return 0;
  }
  static int onData(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                    void* user) {
    auto* self = static_cast<H2*>(user);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) return 0;
    auto& body = it->second->response.body;
    // A page longer than the bound is read only as far as the bound; the rest is dropped.
    body.append(reinterpret_cast<const char*>(data), std::min(len, kMaxBody - std::min(kMaxBody, body.size())));
    return 0;
  }
  static int onClose(nghttp2_session*, std::int32_t id, std::uint32_t errorCode, void* user) {
    auto* self = static_cast<H2*>(user);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) return 0;
    it->second->done = true;
    it->second->failed = errorCode != NGHTTP2_NO_ERROR;
    it->second->wake.cancel();
    return 0;
  }

  std::shared_ptr<UConn> conn_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
  bool broken_ = false, writing_ = false, dirty_ = false;
};

struct SpiderRun {
  std::shared_ptr<UConn> conn;
  std::shared_ptr<H2> h2;
  std::string localAddr, prefix;
  int chrome = 0;
};

asio::awaitable<void> sleepMs(std::int64_t ms) {
  if (ms <= 0) co_return;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, std::chrono::milliseconds(ms));
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// One task: `count` sends of one request object whose path, referer and cookies change.
asio::awaitable<void> fetchLoop(std::shared_ptr<SpiderRun> run, std::int64_t count, std::string path,
                                std::string referer, bool pause, bool first) {
  const auto& cfg = run->conn->Config();
  const std::string& name = run->conn->ServerName();
  const std::string spiderX = firstPathOf(cfg);
  std::string cookies;
  for (std::int64_t i = 0; i < count; ++i) {
    cookies += (cookies.empty() ? "" : "; ") + std::string("padding=") +
               std::string(static_cast<std::size_t>(clampedDraw(cfg, 0, kMaxCookie)), '0');
    std::vector<std::pair<std::string, std::string>> h = {
        {":method", "GET"}, {":scheme", "https"}, {":authority", name}, {":path", path}};
    for (auto& kv : NavigationHeaders(run->chrome)) h.push_back(std::move(kv));
    if (!referer.empty()) h.emplace_back("referer", referer);
    h.emplace_back("cookie", cookies);
    if (cfg.Show && first && i == 0)
      std::printf("REALITY localAddr: %s\treq.UserAgent(): %s\n", run->localAddr.c_str(),
                  NavigationHeaders(run->chrome)[0].second.c_str());
    auto resp = co_await run->h2->Get(h);
    if (!resp) co_return;
    referer = run->prefix + path;
    std::size_t n = SpiderLearn(name, spiderX, run->prefix, resp->body);
    path = SpiderPick(name, spiderX);
    if (cfg.Show) {
      std::printf("REALITY localAddr: %s\treq.Referer(): %s\n", run->localAddr.c_str(), referer.c_str());
      std::printf("REALITY localAddr: %s\tlen(body): %zu\n", run->localAddr.c_str(), resp->body.size());
      std::printf("REALITY localAddr: %s\tlen(paths): %zu\n", run->localAddr.c_str(), n);
    }
    if (pause) co_await sleepMs(clampedDraw(cfg, 6, kMaxPauseMs));
  }
}

asio::awaitable<void> spiderMain(std::shared_ptr<SpiderRun> run) {
  const auto& cfg = run->conn->Config();
  const std::string& name = run->conn->ServerName();
  const std::string spiderX = firstPathOf(cfg);
  auto ex = co_await asio::this_coro::executor;
  if (cfg.Show) std::printf("REALITY localAddr: %s\tDialTLSContext\n", run->localAddr.c_str());
  asio::co_spawn(ex, run->h2->ReadLoop(), asio::detached);

  const std::string firstPath = SpiderPick(name, spiderX);
  co_await fetchLoop(run, 1, firstPath, "", false, true);

  std::int64_t extra = clampedDraw(cfg, 2, kMaxTasks);
  auto left = std::make_shared<std::int64_t>(extra);
  auto allDone = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  for (std::int64_t i = 0; i < extra; ++i) {
    auto task = [](std::shared_ptr<SpiderRun> run, std::string path, std::string referer,
                   std::shared_ptr<std::int64_t> left, std::shared_ptr<asio::steady_timer> allDone,
                   std::int64_t count) -> asio::awaitable<void> {
      co_await fetchLoop(run, count, std::move(path), std::move(referer), true, false);
      if (--*left == 0) allDone->cancel();
    };
    asio::co_spawn(ex,
                   task(run, SpiderPick(name, spiderX), run->prefix + firstPath, left, allDone,
                        clampedDraw(cfg, 4, kMaxRequests)),
                   asio::detached);
  }
  if (*left > 0) {
    boost::system::error_code ec;
    co_await allDone->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace

std::size_t SpiderLearn(const std::string& serverName, const std::string& spiderX, const std::string& prefix,
                        std::string_view body) {
  std::vector<std::string> found;
  static constexpr std::string_view kHref = "href=\"";
  for (std::size_t at = body.find(kHref); at != std::string_view::npos; at = body.find(kHref, at + 1)) {
    std::size_t start = at + kHref.size();
    if (start >= body.size() || (body[start] != '/' && body[start] != 'h')) continue;
    std::size_t end = body.find('"', start);
    if (end == std::string_view::npos) break;
    std::string_view v = body.substr(start, end - start);
    if (v.substr(0, prefix.size()) == prefix) v.remove_prefix(prefix.size());
    // Only paths of this site: an absolute URL elsewhere never becomes a request path.
    if (v.empty() || v[0] != '/' || v.find('.') != std::string_view::npos || v.size() > kMaxPathLength) continue;
    found.emplace_back(v);
  }
  auto& p = pathSets();
  std::lock_guard lock(p.mu);
  auto* set = setOf(p, serverName, spiderX);
  if (!set) return 0;
  for (auto& f : found)
    if (set->size() < kMaxPathsPerName) set->insert(std::move(f));
  return set->size();
}

std::string SpiderPick(const std::string& serverName, const std::string& spiderX) {
  auto& p = pathSets();
  std::lock_guard lock(p.mu);
  auto* set = setOf(p, serverName, spiderX);
  if (!set || set->empty()) return "/";
  auto it = set->begin();
  std::advance(it, static_cast<long>(RandomBetween(0, static_cast<std::int64_t>(set->size()))));
  return *it;
}

std::vector<std::string> SpiderPaths(const std::string& serverName) {
  auto& p = pathSets();
  std::lock_guard lock(p.mu);
  auto it = p.byName.find(serverName);
  if (it == p.byName.end()) return {};
  return {it->second.begin(), it->second.end()};
}

void StartSpider(std::shared_ptr<UConn> conn, std::string localAddr) {
  auto run = std::make_shared<SpiderRun>();
  run->conn = conn;
  run->h2 = std::make_shared<H2>(conn);
  run->localAddr = std::move(localAddr);
  run->prefix = "https://" + conn->ServerName();
  run->chrome = ChromeMajorVersion();
  {
    auto& r = running();
    std::lock_guard lock(r.mu);
    r.conns[conn.get()] = conn;
  }
  auto ex = conn->Socket().get_executor();
  // The spider's whole life is bounded: past it the connection closes and every request ends.
  auto lifetime = std::make_shared<asio::steady_timer>(ex, kSpiderLifetime);
  lifetime->async_wait([weak = std::weak_ptr<UConn>(conn)](boost::system::error_code ec) {
    if (ec) return;
    if (auto c = weak.lock()) c->Close();
  });
  asio::co_spawn(ex, spiderMain(run), [run, lifetime](std::exception_ptr) {
    lifetime->cancel();
    run->conn->Close();
    auto& r = running();
    std::lock_guard lock(r.mu);
    r.conns.erase(run->conn.get());
  });
}

void CloseSpiders() {
  std::vector<std::shared_ptr<UConn>> conns;
  {
    auto& r = running();
    std::lock_guard lock(r.mu);
    for (auto& [p, weak] : r.conns)
      if (auto c = weak.lock()) conns.push_back(std::move(c));
  }
  for (auto& c : conns) c->Close();
}

}  // namespace tessik::internet::reality
