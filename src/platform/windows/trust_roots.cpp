// System roots on Windows: the certificates of the current user's "ROOT" system store, which
// also shows the machine's roots and those pushed by policy. Entries that are not X.509
// certificates are skipped.
#include "platform/trust_roots.h"

#include <windows.h>
#include <wincrypt.h>

namespace platform {

std::vector<std::vector<std::uint8_t>> systemRootCertificates() {
  std::vector<std::vector<std::uint8_t>> roots;
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (!store) return roots;
  const CERT_CONTEXT* cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
    if (cert->dwCertEncodingType != X509_ASN_ENCODING || !cert->pbCertEncoded || !cert->cbCertEncoded) continue;
    roots.emplace_back(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded);
  }
  CertCloseStore(store, 0);
  return roots;
}

}  // namespace platform
