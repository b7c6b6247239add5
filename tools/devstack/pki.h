// The test world's own certificate authority: made once per state folder, then reused, and
// the server certificate for the test host names, issued anew at every start.
#pragma once

#include <string>
#include <vector>

namespace devstack {

struct ServerCert {
  std::string caFile;    // PEM of the CA certificate (what clients trust)
  std::string certPem;   // leaf certificate followed by nothing else (the CA is a root)
  std::string keyPem;    // leaf private key
};

// Loads or creates the CA in stateDir (ca.pem, ca-key.pem) and issues a server certificate
// for dnsNames plus 127.0.0.1 and ::1. Returns an error text on failure.
bool makeServerCert(const std::string& stateDir, const std::vector<std::string>& dnsNames, ServerCert& out,
                    std::string& err);

// Writes data to path with owner-only permissions, through a temporary file and a rename.
bool writePrivateFile(const std::string& path, const std::string& data);

}  // namespace devstack
