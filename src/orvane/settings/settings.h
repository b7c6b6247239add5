// Build-time settings of the application: everything that must match the service.
// Values come from CMake (src/orvane/CMakeLists.txt); the dev profile points them at the
// loopback test world and lets ORVANE_DEV_<NAME> environment variables override them,
// because the test world picks its ports at start. Release builds ignore the environment.
#pragma once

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
  // PEM public key (P-256 SubjectPublicKeyInfo) that signs the update manifest; empty: every
  // manifest is refused. Dev builds read it from the file ORVANE_DEV_UPDATE_KEY_FILE names.
  std::string updateKey;
  std::string supportChatUrl;        // the page's support chat address (https)
  std::string telegramGroupUrl;      // the page's messenger group address; empty: not there yet
  std::string paymentDomains;        // "a,b": hosts (and their subdomains) whose payment pages may open
  std::string shareHosts;            // "telegram,whatsapp,vk,ok": the invitation's share hosts
  bool devOverrides = false;         // true in the dev profile
};

// The process-wide settings, read once (environment overrides applied in dev builds).
const Settings& settings();

}  // namespace orvane
