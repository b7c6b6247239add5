// HTTPS/1.1 server of the test world over OpenSSL and blocking sockets.
#include "https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace devstack {
namespace {

// Tested before each read of up to 16 KB, so the buffer can pass this limit by one chunk.
constexpr size_t kMaxHead = 64 * 1024;
// A larger Content-Length ends the connection without an answer.
constexpr size_t kMaxBody = 8 * 1024 * 1024;

std::string lower(std::string s) {
  // tolower is undefined for negative values, hence the unsigned char parameter.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trim(const std::string& s) {
  // For " a b " a is 1 and b is 3, so three characters are kept. Inner blanks stay, and a string
  // of blanks alone gives an empty one.
  size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

std::string percentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // "a%20b+c" becomes "a b c". A percent sign without two hex digits after it is kept as it is,
    // so "100%" comes back unchanged.
    if (s[i] == '%' && i + 2 < s.size() && isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

bool writeAll(SSL* ssl, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // SSL_write takes an int length, so each call is capped at 1 MiB.
    int n = SSL_write(ssl, data.data() + off, static_cast<int>(std::min<size_t>(data.size() - off, 1 << 20)));
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

void abortWithReset(int fd) {
  // Lingering for zero seconds makes the later close send a reset instead of an orderly end.
  // Nothing is sent here.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

}  // namespace

std::string Request::header(const std::string& lowerName) const {
  // Stored names are lower-cased by serve, so the argument must be too. The first match wins, and
  // an absent header looks the same as an empty one.
  for (const auto& [k, v] : headers)
    if (k == lowerName) return v;
  return {};
}

std::string Request::queryParam(const std::string& name) const {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    // The query is split before it is decoded, so an encoded "&" or "=" stays inside its value.
    // For "a=1&b=x%20y", asking for b gives "x y". A name without "=" gives an empty string, as
    // does a missing one.
    std::string part = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    size_t eq = part.find('=');
    if (percentDecode(part.substr(0, eq)) == name)
      return eq == std::string::npos ? std::string() : percentDecode(part.substr(eq + 1));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return {};
}

std::string Request::cookie(const std::string& name) const {
  std::string all = header("cookie");
  size_t pos = 0;
  while (pos < all.size()) {
    size_t semi = all.find(';', pos);
    // In "a=1; b=2" the second part starts with a blank, which trim removes. Values are not
    // percent-decoded, and only the first "=" splits, so a value may contain more of them.
    std::string part = trim(all.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos));
    size_t eq = part.find('=');
    if (eq != std::string::npos && part.substr(0, eq) == name) return part.substr(eq + 1);
    if (semi == std::string::npos) break;
    pos = semi + 1;
  }
  return {};
}

Response Response::json(int status, const std::string& body) {
  // Content-Length is not set here because serve adds it when it writes the answer.
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  r.body = body;
  return r;
}

Response Response::text(int status, const std::string& body, const std::string& type) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", type);
  r.body = body;
  return r;
}

HttpsServer::~HttpsServer() { stop(); }

bool HttpsServer::start(const std::string& certPem, const std::string& keyPem, uint16_t port, Handler handler,
                        std::string& err) {
  // Stored before the accept thread starts, since connection threads read it without a lock. They
  // may call it at the same time, so it must guard its own shared state.
  handler_ = std::move(handler);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ctx_ = ctx;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  BIO* cb = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
  BIO* kb = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO_free(kb);
  bool ok = cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  // The context holds its own references, and both free functions accept null, so this cleanup
  // serves success and failure alike.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) return err = "cannot load the server certificate", false;

  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 128) != 0)
    return err = std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno), false;
  // With port 0 the real number is known only after bind, so it is read back for port().
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  std::thread([this] { acceptLoop(); }).detach();
  return true;
}

void HttpsServer::stop() {
  // Only the first call goes on. The flag is set before shutdown wakes the blocked accept4, so the
  // loop sees it and ends.
  if (stopping_.exchange(true)) return;
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
}

void HttpsServer::acceptLoop() {
  while (!stopping_) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      // These errors concern one call or one connection, so accepting goes on at once.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (stopping_) break;
      // Other errors, such as running out of descriptors, may last a while, and the pause keeps
      // the loop from spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, buf, sizeof buf);
    std::thread([this, fd, p = std::string(buf)] { serve(fd, p); }).detach();
  }
}

void HttpsServer::serve(int fd, std::string peer) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  // Stays true while the TLS session is usable, and decides at the end whether a close_notify is
  // sent.
  bool clean = SSL_accept(ssl) == 1;
  // Lives across requests: bytes read beyond one request are the start of the next.
  std::string buf;
  char chunk[16384];
  while (clean) {
    // Head.
    size_t headEnd;
    // The head may arrive in several reads, or already be buffered, in which case nothing is read.
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHead) {
        clean = false;
        break;
      }
      int n = SSL_read(ssl, chunk, sizeof chunk);
      if (n <= 0) {
        clean = false;
        break;
      }
      buf.append(chunk, static_cast<size_t>(n));
    }
    if (!clean) break;
    Request req;
    req.peer = peer;
    std::string head = buf.substr(0, headEnd);
    buf.erase(0, headEnd + 4);
    size_t lineEnd = head.find("\r\n");
    std::string line = head.substr(0, lineEnd);
    // In "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is "/a?b=1", the path
    // "/a" and the query "b=1". A line with fewer than two spaces closes the connection
    // unanswered.
    size_t s1 = line.find(' '), s2 = line.rfind(' ');
    if (s1 == std::string::npos || s2 == s1) break;
    req.method = line.substr(0, s1);
    req.target = line.substr(s1 + 1, s2 - s1 - 1);
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      std::string h = head.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
      size_t colon = h.find(':');
      if (colon != std::string::npos) req.headers.emplace_back(lower(h.substr(0, colon)), trim(h.substr(colon + 1)));
      if (e == std::string::npos) break;
      pos = e + 2;
    }
    std::string host = lower(req.header("host"));
    // An IPv6 address contains colons itself, so it is cut after the bracket: "[::1]:8443" gives
    // "[::1]".
    if (!host.empty() && host[0] == '[') {
      req.host = host.substr(0, host.find(']') + 1);
    } else {
      req.host = host.substr(0, host.find(':'));
    }
    // Body (Content-Length only: every client of the test world sends it).
    bool close = lower(req.header("connection")) == "close";
    Response resp;
    if (!req.header("transfer-encoding").empty()) {
      resp = Response::text(411, "length required\n");
      // The body's length is unknown here, so the start of a next request could not be found.
      close = true;
    } else {
      size_t want = 0;
      try {
        // stoul throws when the value doesn't start with a number or is too large, and the
        // connection then ends without an answer.
        want = req.header("content-length").empty() ? 0 : std::stoul(req.header("content-length"));
      } catch (...) {
        break;
      }
      if (want > kMaxBody) break;
      // Part or all of the body may have come in with the head, so only the rest is read.
      while (buf.size() < want) {
        int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0) {
          clean = false;
          break;
        }
        buf.append(chunk, static_cast<size_t>(n));
      }
      if (!clean) break;
      req.body = buf.substr(0, want);
      buf.erase(0, want);
      resp = handler_(req);
    }
    // Holds up this connection's thread alone.
    if (resp.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(resp.delayMs));
    if (resp.reset) {
      abortWithReset(fd);
      // Skips the close_notify, so that the client sees a bare reset when the descriptor is
      // closed.
      clean = false;
      break;
    }
    std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + reason(resp.status) + "\r\n";
    for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
    // Answers with status 204 or 304 have no body, so they carry no length.
    if (resp.status != 204 && resp.status != 304) out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    // A HEAD answer still states the length of the body it leaves out.
    if (req.method != "HEAD") out += resp.body;
    if (!writeAll(ssl, out) || close) break;
  }
  // SSL_shutdown must not follow a failed handshake or a fatal TLS error. SSL_free leaves a
  // descriptor given by SSL_set_fd open, so it is closed separately.
  if (clean) SSL_shutdown(ssl);
  SSL_free(ssl);
  ::close(fd);
}

}  // namespace devstack
