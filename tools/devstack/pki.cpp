// Certificate authority and server certificate of the test world (OpenSSL 3).
#include "pki.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>

namespace devstack {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

PKey newKey() { return PKey(EVP_EC_gen("P-256"), EVP_PKEY_free); }

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string keyToPem(EVP_PKEY* k) {
  Bio b(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(b.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

std::string certToPem(X509* c) {
  Bio b(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(b.get(), c);
  char* p = nullptr;
  long n = BIO_get_mem_data(b.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

bool addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

Cert newCert(const std::string& cn, EVP_PKEY* key, long days) {
  Cert c(X509_new(), X509_free);
  X509_set_version(c.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -86400);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), days * 86400);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Orvane test world"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  return c;
}

bool loadCa(const std::string& dir, PKey& key, Cert& cert) {
  std::string certPem = readFile(dir + "/ca.pem"), keyPem = readFile(dir + "/ca-key.pem");
  if (certPem.empty() || keyPem.empty()) return false;
  Bio cb(BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size())), BIO_free);
  Bio kb(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())), BIO_free);
  cert.reset(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  key.reset(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  return cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
}

bool makeCa(const std::string& dir, PKey& key, Cert& cert, std::string& err) {
  key = newKey();
  if (!key) return err = "CA key generation failed", false;
  cert = newCert("Orvane test world CA", key.get(), 3650);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  if (!addExt(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !addExt(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !addExt(cert.get(), cert.get(), NID_subject_key_identifier, "hash"))
    return err = "CA extensions failed", false;
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return err = "CA signing failed", false;
  if (!writePrivateFile(dir + "/ca-key.pem", keyToPem(key.get())) ||
      !writePrivateFile(dir + "/ca.pem", certToPem(cert.get())))
    return err = "cannot write the CA into " + dir, false;
  return true;
}

}  // namespace

bool writePrivateFile(const std::string& path, const std::string& data) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    off += static_cast<size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  return ::rename(tmp.c_str(), path.c_str()) == 0;
}

bool makeServerCert(const std::string& stateDir, const std::vector<std::string>& dnsNames, ServerCert& out,
                    std::string& err) {
  PKey caKey(nullptr, EVP_PKEY_free);
  Cert caCert(nullptr, X509_free);
  if (!loadCa(stateDir, caKey, caCert) && !makeCa(stateDir, caKey, caCert, err)) return false;

  PKey key = newKey();
  if (!key) return err = "server key generation failed", false;
  Cert cert = newCert(dnsNames.empty() ? "localhost" : dnsNames.front(), key.get(), 365);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert.get()));
  std::string san;
  for (const auto& n : dnsNames) san += "DNS:" + n + ",";
  san += "IP:127.0.0.1,IP:::1";
  if (!addExt(cert.get(), caCert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !addExt(cert.get(), caCert.get(), NID_key_usage, "critical,digitalSignature") ||
      !addExt(cert.get(), caCert.get(), NID_ext_key_usage, "serverAuth") ||
      !addExt(cert.get(), caCert.get(), NID_subject_alt_name, san) ||
      !addExt(cert.get(), caCert.get(), NID_authority_key_identifier, "keyid:always"))
    return err = "server certificate extensions failed", false;
  if (X509_sign(cert.get(), caKey.get(), EVP_sha256()) <= 0) return err = "server certificate signing failed", false;

  out.caFile = stateDir + "/ca.pem";
  out.certPem = certToPem(cert.get());
  out.keyPem = keyToPem(key.get());
  return true;
}

}  // namespace devstack
