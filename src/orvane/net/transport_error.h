// Words for transport failures. libcurl describes failures in its own phrases; the program's
// classifications (the network-failure log, the probe) look for words such as "timeout",
// "refused", "reset", "tls". This turns what curl reports (its code, the socket's errno, the
// SOCKS reply) into a text that carries those words, prefixed with the request as
// `METHOD "url": ` so one line says what failed.
#pragma once

#include <string>

namespace orvane::net {

struct TransportFailure {
  int curlCode = 0;         // CURLcode
  long osErrno = 0;         // CURLINFO_OS_ERRNO
  long proxyError = 0;      // CURLINFO_PROXY_ERROR (CURLproxycode), SOCKS replies
  long connectCode = 0;     // CURLINFO_HTTP_CONNECTCODE: an HTTP proxy's answer to CONNECT
  bool headersReceived = false;
  std::string host;         // the host that was looked up, for the name-lookup text
  std::string detail;       // curl's own message, used only where no better words exist
};

// The cause alone, e.g. "connect: connection refused".
std::string transportCause(const TransportFailure& f);

// The whole text: METHOD "url": cause.
std::string transportErrorText(const std::string& method, const std::string& url, const TransportFailure& f);

// Whether the failure is a time-out (the probe asks the error itself, not only its words).
bool isTimeout(const TransportFailure& f);

}  // namespace orvane::net
