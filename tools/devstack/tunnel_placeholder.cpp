// Placeholder tunnel servers of the test world.
#include "tunnel_placeholder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "pki.h"

namespace devstack {
namespace {

std::string base64url(const unsigned char* p, size_t n) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = uint32_t(p[i]) << 16 | (i + 1 < n ? uint32_t(p[i + 1]) << 8 : 0) | (i + 2 < n ? p[i + 2] : 0);
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    if (i + 1 < n) out += a[(v >> 6) & 63];
    if (i + 2 < n) out += a[v & 63];
  }
  return out;
}

}  // namespace

bool realityPublicKey(const std::string& stateDir, const std::string& code, std::string& publicKey,
                      std::string& err) {
  std::string path = stateDir + "/reality-" + code + ".key";
  std::vector<unsigned char> priv;
  {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    std::string raw = s.str();
    if (raw.size() == 32) priv.assign(raw.begin(), raw.end());
  }
  EVP_PKEY* key = nullptr;
  if (priv.size() == 32) {
    key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  } else {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
    if (ctx && EVP_PKEY_keygen_init(ctx) == 1) EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    size_t len = 32;
    priv.resize(32);
    if (!key || EVP_PKEY_get_raw_private_key(key, priv.data(), &len) != 1 ||
        !writePrivateFile(path, std::string(priv.begin(), priv.end()))) {
      EVP_PKEY_free(key);
      return err = "cannot make the key " + path, false;
    }
  }
  if (!key) return err = "bad key file " + path, false;
  unsigned char pub[32];
  size_t len = sizeof pub;
  bool ok = EVP_PKEY_get_raw_public_key(key, pub, &len) == 1 && len == 32;
  EVP_PKEY_free(key);
  if (!ok) return err = "cannot read the public key of " + path, false;
  publicKey = base64url(pub, len);
  return true;
}

bool startPlaceholderListener(uint16_t& port, std::string& err) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    err = std::string("cannot listen: ") + std::strerror(errno);
    ::close(fd);
    return false;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  std::thread([fd] {
    for (;;) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        ::close(c);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }).detach();
  return true;
}

}  // namespace devstack
