// The test PKI (data/pki, made by data/make_pki.sh) and file helpers.
#pragma once

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/keys.h"
#include "tls/connection.h"

namespace orvane::tls::testing {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Committed, valid for a century; data/make_pki.sh made them.
inline std::string PkiDir() { return std::string(ORVANE_SOURCE_DIR) + "/tests/tls/data/pki"; }

inline std::string PkiPath(const std::string& name) { return PkiDir() + "/" + name; }

inline std::vector<Bytes> LoadChainDer(const std::string& pemPath) {
  std::vector<Bytes> out;
  std::string pem = ReadFile(pemPath);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    out.emplace_back(der, der + n);
    OPENSSL_free(der);
    X509_free(x);
  }
  BIO_free(bio);
  return out;
}

// Credentials of leaf `name` (files name_chain.pem and name.key).
inline std::shared_ptr<const ServerCredentials> LoadCredentials(const std::string& name) {
  auto key = crypto::PrivateKey::FromPem(ReadFile(PkiPath(name + ".key")));
  if (!key) std::abort();
  return std::make_shared<const ServerCredentials>(
      ServerCredentials{LoadChainDer(PkiPath(name + "_chain.pem")), std::move(*key)});
}

inline std::shared_ptr<const TrustStore> TestRoots() {
  auto ts = TrustStore::FromPem(ReadFile(PkiPath("ca.pem")));
  if (!ts) std::abort();
  return std::make_shared<const TrustStore>(std::move(*ts));
}

}  // namespace orvane::tls::testing
