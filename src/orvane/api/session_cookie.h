// Reading the service's Set-Cookie headers for the session cookie.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane {

inline constexpr char kSessionCookie[] = "orvane_user_session";

// For a Set-Cookie value naming the session cookie: the new session (empty when the service
// expires it: empty value or Max-Age <= 0). Nothing for other cookies, and for a value that
// could not be sent back as a cookie (characters outside the cookie alphabet).
std::optional<std::string> sessionFromSetCookie(std::string_view setCookie);

}  // namespace orvane
