// The header rules of the HTTP proxy: hop-by-hop removal, Basic proxy authentication, the head
// forwarded upstream (re-framed from what the parser found) and the head returned to the client.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "tessik/proxy/http/message.h"
#include "tessik/proxy/http/target.h"

namespace tessik::proxy::http {

// Deletes Proxy-Connection, Proxy-Authenticate, Proxy-Authorization, TE, Trailers,
// Transfer-Encoding, Upgrade, every Connection field and the headers the Connection fields name.
void RemoveHopByHopHeaders(Headers& h);

// The user name when the Proxy-Authorization value is "Basic " + base64("user:password") of one
// of the accounts; none otherwise.
std::optional<std::string> CheckProxyAuthorization(std::optional<std::string_view> value,
                                                   const std::map<std::string, std::string>& accounts);

// True when the client asked to keep its connection: Proxy-Connection is "keep-alive".
bool WantsKeepAlive(const Headers& h);

// The request as it is sent upstream: origin-form target, Host = the URL's authority, hop-by-hop
// headers removed, Connection "close", and the body framing set again from the parser's finding
// (Content-Length n, or chunked), never from headers the client sent.
RequestHead ForwardedRequest(const RequestHead& in, const RequestTarget& target);

// The response as it is returned to the client. keepAlive is set when the client asked to keep
// its connection and the length is known in advance, in which case the keep-alive headers are
// added; otherwise it is marked "close" (the connection ends after it, so a client must not be
// told otherwise) and the body (if any) is sent as it comes.
ResponseHead ClientResponse(const ResponseHead& in, bool clientKeepAlive, bool& keepAlive);

// ":method" (upper case), ":path" and every header's lower-cased name -> its first value.
std::map<std::string, std::string> RequestAttributes(const RequestHead& head, const RequestTarget& target);

}  // namespace tessik::proxy::http
