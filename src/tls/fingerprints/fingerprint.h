// Browser fingerprints: ClientHellos shaped like those of named browsers, looked up by the names a
// REALITY configuration accepts ("chrome", "hellofirefox_120", "randomized", …).
//
//   const Fingerprint* fp = LookupFingerprint("chrome");        // nullptr: unknown name
//   auto built = BuildFingerprintHello(*fp, "www.example.com");  // hello + HRR hook + ALPS settings
//   ClientConfig cfg; cfg.onHelloRetry = built->onHelloRetry; cfg.alpsSettings = built->alpsSettings;
//   auto conn = Connection::Client(std::move(cfg), std::move(built->hello));
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tls/client_hello.h"
#include "tls/connection.h"

namespace orvane::tls {

// One named fingerprint. `client` and `version` name the browser as diagnostics show it
// ("Chrome", "120"); what the hello holds is the catalog's business.
struct Fingerprint {
  std::string name;     // the lower-case name it was looked up by
  std::string client;   // "Chrome", "Firefox", "iOS", "Randomized", …
  std::string version;  // "120", "auto", "11_1", …
  int id = 0;           // index into the catalog's table of shapes (opaque to callers)
};

// Looks `name` (lower case) up in the preset, modern and other tables in that order; the empty
// name is the automatic Chrome fingerprint. nullptr when no table has it. The engine's own plain
// hello is not a browser fingerprint and is not found here.
const Fingerprint* LookupFingerprint(std::string_view name);

// Every name of the three tables (preset, modern, other) in lookup order.
std::vector<std::string> FingerprintNames();

// Everything a client needs to send the fingerprint's hello and keep its shape through a
// HelloRetryRequest.
struct FingerprintHello {
  ClientHelloState hello;                                   // built, serialized, not sent
  HelloRetryCallback onHelloRetry;                          // shapes the second hello
  std::vector<std::pair<std::string, Bytes>> alpsSettings;  // for ClientConfig::alpsSettings
};

// Builds a fresh hello (new random, key shares, GREASE draw) for `serverName` (omitted from the
// hello when empty or an IP literal). A hello may offer no TLS 1.3 key share at all (old
// fingerprints): callers that need one check `hello.keyShares`.
Result<FingerprintHello> BuildFingerprintHello(const Fingerprint& fp, std::string_view serverName);

}  // namespace orvane::tls
