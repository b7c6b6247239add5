// JA4, the public TLS client fingerprint: what a passive observer files our hello under.
//
//   std::string id = Ja4(hello);        // "t13d1516h2_8daaf6152771_e5627efa2ab1"
//   std::string raw = Ja4Raw(hello);    // the same with the sorted lists in clear instead of hashes
#pragma once

#include <string>

#include "tls/messages.h"

namespace orvane::tls {

// For a ClientHello sent over TCP; GREASE values are left out everywhere.
std::string Ja4(const ClientHello& hello);
std::string Ja4Raw(const ClientHello& hello);

}  // namespace orvane::tls
