// The three HTTP clients of the program (libcurl): the service API direct (`client`), the
// service API through the tunnel (`vpnClient`) and the updater's downloads (`updClient`).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane {

// The core's HTTP inbound; the tunnel clients send through it.
inline constexpr int kHttpProxyPort = 10809;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the response body goes here piece by piece instead of into HttpResponse::body;
  // returning false aborts the transfer.
  std::function<bool(std::string_view)> sink;
  // With a sink: asked once with the final response's status before its first body piece;
  // returning false ends the transfer there (the response keeps its status, no body is read).
  std::function<bool(int)> acceptStatus;
  // Off for callers that decide themselves where a redirect may take the request's headers.
  bool followRedirects = true;
  // A limit of this request's own on the whole transfer; the shorter of it and the client's applies.
  std::chrono::milliseconds timeout{0};
};

struct HttpResponse {
  int status = 0;                                            // 0 when no response arrived
  std::vector<std::pair<std::string, std::string>> headers;  // of the final response, in order
  std::string body;
  std::string error;                                         // empty on success: METHOD "url": cause
  bool sinkStopped = false;                                  // the sink ended the body early (not an error)
  bool timedOut = false;
};

enum class ProxyChoice {
  kEnvironment,      // only the standard proxy environment variables
  kLocalHttp,        // always http://127.0.0.1:10809
  kLocalWhenCoreUp,  // the local proxy while the core runs, no proxy at all otherwise
  kSocks5,           // always the SOCKS5 server in socksServer, host names resolved by it
  kDirect,           // never a proxy, whatever the environment says
};

struct HttpClientConfig {
  ProxyChoice proxy = ProxyChoice::kEnvironment;
  std::chrono::milliseconds total{0};           // whole request; 0: none
  std::chrono::milliseconds headerTimeout{0};   // until the response headers; 0: none
  std::chrono::milliseconds connectTimeout{0};  // connecting, proxy and TLS handshakes included; 0: curl's own
  std::string socksServer;                      // host:port, for kSocks5
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientConfig config) : config_(config) {}
  // Safe for concurrent use: every call has its own transfer.
  HttpResponse Do(const HttpRequest& request) const;
  const HttpClientConfig& config() const { return config_; }

  // For tests: the proxy URL used for the local choices (default http://127.0.0.1:10809).
  static void SetLocalProxyForTest(std::string url);

 private:
  HttpClientConfig config_;
};

// Whether the proxy core is running; updClient asks this for every request. The connection
// module installs the real answer; until then the core never runs.
void setCoreRunningProbe(std::function<bool()> probe);
bool coreRunning();

const HttpClient& client();     // 25 s, no proxy of its own
const HttpClient& vpnClient();  // 15 s, always the local HTTP proxy
const HttpClient& updClient();  // headers within 30 s, whole request 600 s

}  // namespace orvane
