// System roots on Linux: the distribution's CA bundle at OpenSSL's default location (or the file
// named by SSL_CERT_FILE), and failing that every PEM file in the default certificate folder
// (or SSL_CERT_DIR). Entries that are not certificates are skipped.
#include "platform/trust_roots.h"

#include <dirent.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace platform {

namespace {

std::string fromEnvOr(const char* envName, const char* fallback) {
  const char* v = std::getenv(envName);
  return v && *v ? v : (fallback ? fallback : "");
}

void readPemFile(const std::string& path, std::vector<std::vector<std::uint8_t>>& out) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (!bio) return;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    int n = i2d_X509(x, nullptr);
    if (n > 0) {
      std::vector<std::uint8_t> der(static_cast<std::size_t>(n));
      unsigned char* p = der.data();
      if (i2d_X509(x, &p) == n) out.push_back(std::move(der));
    }
    X509_free(x);
  }
  BIO_free(bio);
}

}  // namespace

std::vector<std::vector<std::uint8_t>> systemRootCertificates() {
  std::vector<std::vector<std::uint8_t>> roots;
  readPemFile(fromEnvOr(X509_get_default_cert_file_env(), X509_get_default_cert_file()), roots);
  if (!roots.empty()) return roots;
  std::string dir = fromEnvOr(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  DIR* d = opendir(dir.c_str());
  if (!d) return roots;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || name[0] == '.') continue;
    std::string path = dir + "/" + name;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    readPemFile(path, roots);
  }
  closedir(d);
  return roots;
}

}  // namespace platform
