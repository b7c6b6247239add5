// Mapping of libcurl failures to the program's transport error texts.
#include "orvane/net/transport_error.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstring>

namespace orvane::net {
namespace {

// The socket-level phrase of an errno, in the words of the classification tables.
std::string errnoPhrase(long e) {
  switch (e) {
    case ECONNREFUSED: return "connection refused";
    case ECONNRESET: return "connection reset by peer";
    case ECONNABORTED: return "software caused connection abort";
    case ETIMEDOUT: return "i/o timeout";
    case EPIPE: return "broken pipe";
    case ENETUNREACH: return "network is unreachable";
    case EHOSTUNREACH: return "no route to host";
    case EADDRNOTAVAIL: return "cannot assign requested address";
    default: {
      std::string s = std::strerror(static_cast<int>(e));
      for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    }
  }
}

std::string socksPhrase(long px) {
  switch (px) {
    case CURLPX_REPLY_GENERAL_SERVER_FAILURE: return "general SOCKS server failure";
    case CURLPX_REPLY_NOT_ALLOWED: return "connection not allowed by ruleset";
    case CURLPX_REPLY_NETWORK_UNREACHABLE: return "network unreachable";
    case CURLPX_REPLY_HOST_UNREACHABLE: return "host unreachable";
    case CURLPX_REPLY_CONNECTION_REFUSED: return "connection refused";
    case CURLPX_REPLY_TTL_EXPIRED: return "TTL expired";
    case CURLPX_REPLY_COMMAND_NOT_SUPPORTED: return "command not supported";
    case CURLPX_REPLY_ADDRESS_TYPE_NOT_SUPPORTED: return "address type not supported";
    case CURLPX_CLOSED:
    case CURLPX_RECV_CONNECT:
    case CURLPX_RECV_REQACK:
    case CURLPX_RECV_AUTH:
    case CURLPX_RECV_ADDRESS: return "EOF";  // the proxy closed before answering in full
    case CURLPX_NO_AUTH:
    case CURLPX_REQUEST_FAILED:
    case CURLPX_USER_REJECTED: return "authentication failed";
    case CURLPX_BAD_VERSION: return "unexpected protocol version";
    case CURLPX_SEND_CONNECT:
    case CURLPX_SEND_REQUEST:
    case CURLPX_SEND_AUTH: return errnoPhrase(EPIPE);
    default: return "unknown SOCKS error " + std::to_string(px);
  }
}

// curl's own message is written when the failure happens, while CURLINFO_OS_ERRNO holds the
// last errno of the transfer: a reset read is often followed by a failed close_notify write,
// which leaves EPIPE there. So the errno named in the message (strerror's words, in this
// process's locale, as curl wrote them) wins when there is one.
long effectiveErrno(const TransportFailure& f) {
  for (int e : {ECONNRESET, ECONNREFUSED, ETIMEDOUT, ECONNABORTED, ENETUNREACH, EHOSTUNREACH, EPIPE}) {
    if (f.detail.find(std::strerror(e)) != std::string::npos) return e;
  }
  return f.osErrno;
}

}  // namespace

bool isTimeout(const TransportFailure& f) {
  return f.curlCode == CURLE_OPERATION_TIMEDOUT ||
         (f.curlCode == CURLE_COULDNT_CONNECT && effectiveErrno(f) == ETIMEDOUT);
}

std::string transportCause(const TransportFailure& failure) {
  TransportFailure f = failure;
  f.osErrno = effectiveErrno(failure);
  switch (f.curlCode) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "lookup " + f.host + ": no such host";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "proxy: lookup: no such host";
    case CURLE_COULDNT_CONNECT:
      return "connect: " + errnoPhrase(f.osErrno ? f.osErrno : ECONNREFUSED);
    case CURLE_OPERATION_TIMEDOUT:
      return f.headersReceived ? "deadline exceeded: timeout while reading the body"
                               : "deadline exceeded: timeout awaiting response headers";
    case CURLE_PROXY:
      if (f.osErrno == ECONNRESET || f.osErrno == ETIMEDOUT) return "socks connect: read: " + errnoPhrase(f.osErrno);
      return "socks connect: " + socksPhrase(f.proxyError);
    case CURLE_SSL_CONNECT_ERROR:
      // A reset or a close during the handshake is a transport failure first.
      if (f.osErrno == ECONNRESET || f.osErrno == EPIPE) return "tls handshake: read: " + errnoPhrase(f.osErrno);
      // OpenSSL's SSL_ERROR_SYSCALL without an errno: the peer closed without a word, no alert.
      if (f.osErrno == 0 && (f.detail.find("SSL_ERROR_SYSCALL") != std::string::npos ||
                             f.detail.find("unexpected eof") != std::string::npos))
        return "tls handshake: EOF";
      return "remote error: tls: handshake failure";
    case CURLE_PEER_FAILED_VERIFICATION:
      return "tls: failed to verify certificate: x509: certificate signed by unknown authority or not valid for the host";
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
      return "tls: cannot load the trusted certificate file";
    case CURLE_GOT_NOTHING:
      return "EOF";
    case CURLE_PARTIAL_FILE:
      return "unexpected EOF";
    case CURLE_SEND_ERROR:
      return "write: " + errnoPhrase(f.osErrno ? f.osErrno : EPIPE);
    case CURLE_RECV_ERROR:
      if (f.connectCode >= 300) return "proxy tunnel: proxy answered " + std::to_string(f.connectCode);
      if (f.osErrno) return "read: " + errnoPhrase(f.osErrno);
      return "read: unexpected EOF";
    case CURLE_TOO_MANY_REDIRECTS:
      return "stopped after 10 redirects";
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return "unsupported protocol or malformed address";
    case CURLE_WEIRD_SERVER_REPLY:
      return "malformed HTTP response";
    case CURLE_ABORTED_BY_CALLBACK:
      return "request canceled";
    default:
      return std::string("transport failure: ") + (f.detail.empty() ? curl_easy_strerror(CURLcode(f.curlCode)) : f.detail);
  }
}

std::string transportErrorText(const std::string& method, const std::string& url, const TransportFailure& f) {
  return method + " \"" + url + "\": " + transportCause(f);
}

}  // namespace orvane::net
