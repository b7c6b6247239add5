// libcurl transfers with the proxy choice and time limits of each client.
#include "orvane/http_clients.h"

#include <curl/curl.h>
#include <strings.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "orvane/net/transport_error.h"
#include "orvane/settings/settings.h"

namespace orvane {
namespace {

std::mutex probeMu;
std::function<bool()> coreProbe;
std::mutex proxyMu;
std::string localProxy = "http://127.0.0.1:" + std::to_string(kHttpProxyPort);

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The system roots plus the build's extra CA (the test world's), as one PEM bundle; empty when
// there is no extra CA and curl's own default applies.
const std::string& caBundle() {
  static const std::string bundle = [] {
    const std::string& extra = settings().extraCaFile;
    if (extra.empty()) return std::string();
    std::string pem = readFile("/etc/ssl/certs/ca-certificates.crt");
    return pem + "\n" + readFile(extra);
  }();
  return bundle;
}

struct Transfer {
  const HttpRequest* request = nullptr;
  HttpResponse* response = nullptr;
  bool headersDone = false;
  std::chrono::steady_clock::time_point start;
  std::chrono::milliseconds headerTimeout{0};
  bool headerTimedOut = false;
  bool sinkStopped = false;
  bool statusAccepted = false;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after a redirect or an interim 1xx): forget the previous headers.
    t->response->headers.clear();
    size_t sp = line.find(' ');
    t->response->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return size * n;
  }
  if (line == "\r\n" || line == "\n") {
    if (t->response->status >= 200) t->headersDone = true;
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    auto trim = [](std::string_view s) {
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
      while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
      return std::string(s);
    };
    t->response->headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view piece(data, size * n);
  if (t->request->sink) {
    if (!t->statusAccepted && t->request->acceptStatus && !t->request->acceptStatus(t->response->status)) {
      t->sinkStopped = true;
      return 0;
    }
    t->statusAccepted = true;
    if (t->request->sink(piece)) return piece.size();
    t->sinkStopped = true;
    return 0;
  }
  t->response->body.append(piece);
  return piece.size();
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->headersDone && t->headerTimeout.count() > 0 &&
      std::chrono::steady_clock::now() - t->start > t->headerTimeout) {
    t->headerTimedOut = true;
    return 1;
  }
  return 0;
}

struct CurlInit {
  CurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

void HttpClient::SetLocalProxyForTest(std::string url) {
  std::lock_guard lk(proxyMu);
  localProxy = std::move(url);
}

void setCoreRunningProbe(std::function<bool()> probe) {
  std::lock_guard lk(probeMu);
  coreProbe = std::move(probe);
}

bool coreRunning() {
  std::lock_guard lk(probeMu);
  return coreProbe && coreProbe();
}

HttpResponse HttpClient::Do(const HttpRequest& request) const {
  static CurlInit init;
  HttpResponse response;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    response.error = "cannot start a transfer";
    return response;
  }
  CURL* c = curl.get();
  Transfer t;
  t.request = &request;
  t.response = &response;
  t.start = std::chrono::steady_clock::now();
  t.headerTimeout = config_.headerTimeout;
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
  // An HTTP proxy's answer to CONNECT is not the response: keep it out of status and headers.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string& bundle = caBundle();
  curl_blob blob{const_cast<char*>(bundle.data()), bundle.size(), CURL_BLOB_NOCOPY};
  if (!bundle.empty()) curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  // The test world's host names, pinned to loopback by a setting instead of the system's files.
  curl_slist* resolve = nullptr;
  {
    const std::string& pins = settings().resolve;
    size_t pos = 0;
    while (pos < pins.size()) {
      size_t comma = pins.find(',', pos);
      std::string item = pins.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
      if (!item.empty()) resolve = curl_slist_append(resolve, item.c_str());
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolveList(resolve, &curl_slist_free_all);
  if (resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve);
  std::chrono::milliseconds total = config_.total;
  if (request.timeout.count() > 0 && (total.count() == 0 || request.timeout < total)) total = request.timeout;
  if (total.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(total.count()));
  if (config_.connectTimeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(config_.connectTimeout.count()));

  std::string proxy;
  bool useLocal = config_.proxy == ProxyChoice::kLocalHttp ||
                  (config_.proxy == ProxyChoice::kLocalWhenCoreUp && coreRunning());
  if (useLocal) {
    std::lock_guard lk(proxyMu);
    proxy = localProxy;
  }
  // kEnvironment leaves the proxy unset, so curl follows http_proxy/https_proxy/no_proxy.
  // An empty text switches every proxy off, the environment's included.
  if (config_.proxy == ProxyChoice::kSocks5) {
    // socks5h: the SOCKS server resolves the names. no_proxy from the environment must not
    // send a request around it, and a connection is never kept for another request.
    proxy = "socks5h://" + config_.socksServer;
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  }
  if (config_.proxy != ProxyChoice::kEnvironment) curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());

  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
    if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_slist* headers = nullptr;
  // curl would otherwise add "Expect: 100-continue" to larger bodies and wait for the server.
  headers = curl_slist_append(headers, "Expect:");
  for (const auto& [name, value] : request.headers)
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  // Without a type of the caller's, curl would label a body as a form; send none instead.
  bool typed = false;
  for (const auto& h : request.headers) typed = typed || strcasecmp(h.first.c_str(), "Content-Type") == 0;
  if (!typed) headers = curl_slist_append(headers, "Content-Type:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  if (rc == CURLE_WRITE_ERROR && t.sinkStopped && t.headersDone) {
    // The caller had enough of the body: the response stands with what was read.
    response.sinkStopped = true;
    return response;
  }
  if (rc != CURLE_OK) {
    net::TransportFailure f;
    f.curlCode = t.headerTimedOut ? CURLE_OPERATION_TIMEDOUT : rc;
    curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &f.osErrno);
    curl_easy_getinfo(c, CURLINFO_PROXY_ERROR, &f.proxyError);
    curl_easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &f.connectCode);
    f.headersReceived = t.headersDone;
    char* host = nullptr;
    CURLU* u = curl_url();
    if (curl_url_set(u, CURLUPART_URL, request.url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      f.host = host;
      curl_free(host);
    }
    curl_url_cleanup(u);
    f.detail = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
    response.timedOut = net::isTimeout(f);
    response.error = net::transportErrorText(request.method, request.url, f);
    response.status = 0;
    return response;
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  response.status = int(code);
  return response;
}

const HttpClient& client() {
  static const HttpClient c({ProxyChoice::kEnvironment, std::chrono::seconds(25), {}, {}, {}});
  return c;
}

const HttpClient& vpnClient() {
  static const HttpClient c({ProxyChoice::kLocalHttp, std::chrono::seconds(15), {}, {}, {}});
  return c;
}

const HttpClient& updClient() {
  static const HttpClient c(
      {ProxyChoice::kLocalWhenCoreUp, std::chrono::seconds(600), std::chrono::seconds(30), {}, {}});
  return c;
}

}  // namespace orvane
