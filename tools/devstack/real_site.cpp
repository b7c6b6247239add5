// The real site of the test world.
#include "real_site.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <set>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <thread>

#include "thread_set.h"

namespace devstack {

namespace {

constexpr std::size_t kMaxSeen = 500;
constexpr std::size_t kMaxHead = 64 * 1024;

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
               void*) {
  static const unsigned char kPrefs[] = "\x02h2\x08http/1.1";
  unsigned char* o = nullptr;
  if (SSL_select_next_proto(&o, outlen, kPrefs, sizeof kPrefs - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = o;
  return SSL_TLSEXT_ERR_OK;
}

bool sslWriteAll(SSL* ssl, const void* p, std::size_t n) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  while (n > 0) {
    int w = SSL_write(ssl, b, static_cast<int>(std::min<std::size_t>(n, 1 << 20)));
    if (w <= 0) return false;
    b += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// One HTTP/2 connection, served on the thread that accepted it.
struct H2Conn {
  SSL* ssl = nullptr;
  std::function<void(RealSiteRequest)> record;
  nghttp2_session* session = nullptr;
  std::map<std::int32_t, RealSiteRequest> pending;
  std::map<std::int32_t, std::pair<std::string, std::size_t>> bodies;  // body and read offset

  static ssize_t readBody(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t len, std::uint32_t* flags,
                          nghttp2_data_source*, void* user) {
    auto* self = static_cast<H2Conn*>(user);
    auto& [body, off] = self->bodies[id];
    std::size_t n = std::min(len, body.size() - off);
    std::memcpy(buf, body.data() + off, n);
    off += n;
    if (off == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* user) {
    if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST)
      static_cast<H2Conn*>(user)->pending[f->hd.stream_id].protocol = "h2";
    return 0;
  }
  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const std::uint8_t* name, std::size_t namelen,
                      const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto* self = static_cast<H2Conn*>(user);
    auto it = self->pending.find(f->hd.stream_id);
    if (it == self->pending.end()) return 0;
    std::string k(reinterpret_cast<const char*>(name), namelen), v(reinterpret_cast<const char*>(value), valuelen);
    if (k == ":method") it->second.method = v;
    else if (k == ":path") it->second.path = v;
    else if (it->second.headers.size() < 100) it->second.headers.emplace_back(k, v);
    return 0;
  }
  static int onFrameRecv(nghttp2_session* s, const nghttp2_frame* f, void* user) {
    auto* self = static_cast<H2Conn*>(user);
    if ((f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) || !(f->hd.flags & NGHTTP2_FLAG_END_STREAM))
      return 0;
    auto it = self->pending.find(f->hd.stream_id);
    if (it == self->pending.end()) return 0;
    RealSiteRequest req = std::move(it->second);
    self->pending.erase(it);
    auto [status, html] = RealSite::Page(req.path);
    self->record(std::move(req));
    self->bodies[f->hd.stream_id] = {std::move(html), 0};
    std::string st = std::to_string(status), len = std::to_string(self->bodies[f->hd.stream_id].first.size());
    static const char kType[] = "text/html; charset=utf-8";
    nghttp2_nv nva[] = {
        {(std::uint8_t*)":status", (std::uint8_t*)st.data(), 7, st.size(), NGHTTP2_NV_FLAG_NONE},
        {(std::uint8_t*)"content-type", (std::uint8_t*)kType, 12, sizeof kType - 1, NGHTTP2_NV_FLAG_NONE},
        {(std::uint8_t*)"content-length", (std::uint8_t*)len.data(), 14, len.size(), NGHTTP2_NV_FLAG_NONE},
    };
    nghttp2_data_provider dp{};
    dp.read_callback = readBody;
    nghttp2_submit_response(s, f->hd.stream_id, nva, 3, &dp);
    return 0;
  }
  static int onStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    auto* self = static_cast<H2Conn*>(user);
    self->pending.erase(id);
    self->bodies.erase(id);
    return 0;
  }

  bool flush() {
    for (;;) {
      const std::uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session, &data);
      if (n < 0) return false;
      if (n == 0) return true;
      if (!sslWriteAll(ssl, data, static_cast<std::size_t>(n))) return false;
    }
  }

  void run() {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrameRecv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, onStreamClose);
    nghttp2_session_server_new(&session, cb, this);
    nghttp2_session_callbacks_del(cb);
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, iv, 1);
    std::uint8_t buf[16384];
    while (flush() && (nghttp2_session_want_read(session) || nghttp2_session_want_write(session))) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      if (nghttp2_session_mem_recv(session, buf, static_cast<std::size_t>(n)) < 0) break;
    }
    nghttp2_session_del(session);
  }
};

}  // namespace

struct RealSite::State {
  SSL_CTX* ctx = nullptr;
  int listenFd = -1;
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::vector<RealSiteRequest> seen;
  std::set<int> open;  // connections being served
  ThreadSet threads;
  std::thread acceptThread;

  ~State() { SSL_CTX_free(ctx); }
  void record(RealSiteRequest r) {
    std::lock_guard lock(mu);
    if (seen.size() >= kMaxSeen) seen.erase(seen.begin());
    seen.push_back(std::move(r));
  }
  void serve(int fd);
};

namespace {

void acceptLoop(std::shared_ptr<RealSite::State> st) {
  while (!st->stopping) {
    int fd = ::accept4(st->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (st->stopping) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    {
      std::lock_guard lock(st->mu);
      if (st->stopping) {
        ::close(fd);
        break;
      }
      st->open.insert(fd);
    }
    st->threads.Start([st, fd] {
      st->serve(fd);
      std::lock_guard lock(st->mu);
      ::close(fd);
      st->open.erase(fd);
    });
  }
  ::close(st->listenFd);
}

}  // namespace

std::string RealSiteRequest::header(const std::string& lowerName) const {
  for (const auto& [k, v] : headers)
    if (k == lowerName) return v;
  return {};
}

std::pair<int, std::string> RealSite::Page(const std::string& path) {
  auto page = [](const std::string& title, const std::string& body) {
    return "<!doctype html><html><head><title>" + title +
           " — Orvane Test Site</title><link rel=\"stylesheet\" href=\"/site.css\"></head><body>"
           "<nav><a href=\"/\">Home</a> <a href=\"/about\">About</a> <a href=\"/news\">News</a> "
           "<a href=\"https://www.orvane.test/contact\">Contact</a></nav><main>" +
           body + "</main></body></html>";
  };
  if (path == "/" || path.rfind("/?", 0) == 0)
    return {200, page("Home", "<h1>Welcome</h1><p>An ordinary web site. <a href=\"/news/2026\">This year</a>.</p>")};
  if (path == "/about") return {200, page("About", "<h1>About</h1><p>Nothing to see here.</p>")};
  if (path == "/news") return {200, page("News", "<h1>News</h1><p><a href=\"/news/2026\">2026</a></p>")};
  if (path == "/news/2026") return {200, page("2026", "<h1>2026</h1><p>A quiet year.</p>")};
  if (path == "/contact") return {200, page("Contact", "<h1>Contact</h1><p>mail@orvane.test</p>")};
  if (path == "/site.css") return {200, "body{font-family:sans-serif}"};
  return {404, page("Not found", "<h1>Not found</h1>")};
}

RealSite::~RealSite() { stop(); }

bool RealSite::start(const std::string& certPem, const std::string& keyPem, std::uint16_t port, std::string& err) {
  auto st = std::make_shared<State>();
  SSL_CTX* ctx = st->ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, nullptr);
  BIO* cb = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
  BIO* kb = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO_free(kb);
  bool ok = cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) return err = "cannot load the real site's certificate", false;

  int fd = st->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
    err = std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno);
    ::close(fd);
    return false;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  st_ = st;
  st->acceptThread = std::thread(acceptLoop, st);
  return true;
}

void RealSite::stop() {
  if (!st_ || st_->stopping.exchange(true)) return;
  ::shutdown(st_->listenFd, SHUT_RDWR);
  st_->acceptThread.join();
  {
    // Connections end promptly once their sockets are shut.
    std::lock_guard lock(st_->mu);
    for (int fd : st_->open) ::shutdown(fd, SHUT_RDWR);
  }
  st_->threads.JoinAll();
}

std::vector<RealSiteRequest> RealSite::requests() const {
  if (!st_) return {};
  std::lock_guard lock(st_->mu);
  return st_->seen;
}

void RealSite::clearRequests() {
  if (!st_) return;
  std::lock_guard lock(st_->mu);
  st_->seen.clear();
}

void RealSite::State::serve(int fd) {
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    const unsigned char* proto = nullptr;
    unsigned protoLen = 0;
    SSL_get0_alpn_selected(ssl, &proto, &protoLen);
    if (std::string(reinterpret_cast<const char*>(proto ? proto : (const unsigned char*)""), protoLen) == "h2") {
      H2Conn h;
      h.ssl = ssl;
      h.record = [this](RealSiteRequest r) { record(std::move(r)); };
      h.run();
    } else {
      // HTTP/1.1 with keep-alive; request bodies are not expected and not read.
      std::string in;
      char buf[8192];
      for (;;) {
        std::size_t end = in.find("\r\n\r\n");
        if (end == std::string::npos) {
          if (in.size() > kMaxHead) break;
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          in.append(buf, static_cast<std::size_t>(n));
          continue;
        }
        std::string head = in.substr(0, end);
        in.erase(0, end + 4);
        RealSiteRequest req;
        req.protocol = "http/1.1";
        std::size_t lineEnd = head.find("\r\n");
        std::string line = head.substr(0, lineEnd);
        std::size_t sp1 = line.find(' '), sp2 = line.find(' ', sp1 + 1);
        if (sp1 == std::string::npos || sp2 == std::string::npos) break;
        req.method = line.substr(0, sp1);
        req.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
        for (std::size_t at = lineEnd; at != std::string::npos && at < head.size();) {
          std::size_t next = head.find("\r\n", at + 2);
          std::string h = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
          std::size_t colon = h.find(':');
          if (colon != std::string::npos) {
            std::string k = h.substr(0, colon), v = h.substr(colon + 1);
            for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            while (!v.empty() && v.front() == ' ') v.erase(0, 1);
            req.headers.emplace_back(k, v);
          }
          at = next;
        }
        auto [status, html] = Page(req.path);
        record(std::move(req));
        std::string resp = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
                           "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                           std::to_string(html.size()) + "\r\n\r\n" + html;
        if (!sslWriteAll(ssl, resp.data(), resp.size())) break;
      }
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
}

}  // namespace devstack
