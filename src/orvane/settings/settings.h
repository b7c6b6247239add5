// Build-time settings of the application: everything that must match the service.
// Values come from CMake (src/orvane/CMakeLists.txt); the dev profile points them at the
// loopback test world and lets ORVANE_DEV_<NAME> environment variables override them,
// because the test world picks its ports at start. Release builds ignore the environment.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace orvane {

struct Settings {
  std::string serviceOrigin;         // "https://host[:port]", no trailing slash
  std::string extraCaFile;           // PEM file trusted in addition to the system roots; empty: none
  std::string resolve;               // "host:port:addr[,...]" pinned name lookups (test world); empty: none
  std::string webviewDownloadUrl;    // shown when no window can be made
  // Public check pages of the probe, each "host[:port]": four check hosts (204 page, a second
  // 204 page, connect-test page, captive-portal page, in that order), the trace page's host
  // and the IP echo's host.
  std::vector<std::string> checkHosts;
  std::string traceHost;
  std::string ipEchoHost;
  // The direct-path diagnosis (no proxy): two generate_204 pages, then a large domestic site's
  // home page, as full URLs in that order.
  std::vector<std::string> directCheckURLs;
  // PEM public key (P-256 SubjectPublicKeyInfo) that signs the update manifest; empty: every
  // manifest is refused. Dev builds read it from the file ORVANE_DEV_UPDATE_KEY_FILE names.
  std::string updateKey;
  std::string supportChatUrl;        // the page's support chat address (https)
  std::string telegramGroupUrl;      // the page's messenger group address; empty: not there yet
  std::string paymentDomains;        // "a,b": hosts (and their subdomains) whose payment pages may open
  std::string shareHosts;            // "telegram,whatsapp,vk,ok": the invitation's share hosts
  // The AmneziaWG server, the one host whose links go through the helper, and what must match
  // that server's own settings: its IPv4 address, public key (64 lower-case hex digits), the
  // header numbers h1-h4 (setting "h1,h2,h3,h4"), and the two 13-character prefixes from which
  // a device's tunnel address and private key are derived.
  std::string awgHost;
  std::string awgPublicKey;
  std::array<uint32_t, 4> awgHeaders{};
  std::string awgAddressPrefix;
  std::string awgKeyPrefix;
  // The endpoint port the helper dials: always 443; dev builds may move it (ORVANE_DEV_AWG_PORT)
  // because the test world runs without the right to bind ports below 1024.
  uint16_t awgPort = 443;
  bool devOverrides = false;         // true in the dev profile
};

// The process-wide settings, read once (environment overrides applied in dev builds).
const Settings& settings();

}  // namespace orvane
