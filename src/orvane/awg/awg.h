// The AmneziaWG path's pure parts: which server it serves, what a device derives from its user
// id (tunnel address, private key), the helper's configuration text, the reading of an access
// link for it, and the core configuration whose "proxy" outbound goes to the helper's SOCKS5 port.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::awg {

// The helper's local SOCKS5 port and its files in the data folder.
inline constexpr int kHelperPort = 10818;
inline constexpr char kHelperFile[] = "ovawg.exe";
inline constexpr char kConfigFile[] = "awg.uapi";
// Our own note of the helper we started, so a later run ends it and nothing else.
inline constexpr char kPidFile[] = "ovawg.pid";

// The server record: its public key (64 lower-case hex digits) and the obfuscation lines.
struct Server {
  std::string Pub;
  std::string Obf;
  uint16_t Port = 443;  // the endpoint port
};

// What must match the server's own settings (the build's settings by default).
struct Params {
  std::string host;  // the server's IPv4 address, the one host with a record
  std::string pub;
  std::array<uint32_t, 4> headers{};  // h1..h4
  std::string addressPrefix;          // 13 characters each
  std::string keyPrefix;
  uint16_t port = 443;
};
Params buildParams();

// The record for host, or none when host is not the AmneziaWG server.
std::optional<Server> ForHost(std::string_view host);
std::optional<Server> ForHost(std::string_view host, const Params& p);

// The device's tunnel address "10.66.a.b" and its private key (64 lower-case hex digits), both
// from the user id with surrounding white space removed and letters lower-cased.
std::string IP(std::string_view uuid);
std::string IP(std::string_view uuid, std::string_view addressPrefix);
std::string PrivateKey(std::string_view uuid, std::string_view keyPrefix);

// The helper's configuration text; the endpoint port is the record's (443 outside dev builds).
std::string UAPI(const Server& server, std::string_view uuid, std::string_view host);
std::string UAPI(const Server& server, std::string_view uuid, std::string_view host, std::string_view keyPrefix);

// An access link read for this path: no record when the link does not parse, has no user part
// or names another host (then user id and host are empty or irrelevant).
struct LinkTarget {
  std::optional<Server> server;
  std::string uuid;
  std::string host;
};
LinkTarget awgFor(std::string_view link);
LinkTarget awgFor(std::string_view link, const Params& p);

// The core configuration with every outbound tagged "proxy" replaced by a SOCKS5 client of
// 127.0.0.1:10818. A document that is not JSON gives an error; one without such an outbound
// comes back unchanged in content.
struct ViaResult {
  std::string document;
  std::optional<std::string> error;
};
ViaResult viaAWG(std::string_view document);

// Whether text is a UUID in its written form (8-4-4-4-12 hex digits, either case).
bool isUUID(std::string_view text);

}  // namespace orvane::awg
