// Failing loopback peers (plain sockets and OpenSSL).
#include "support/failing_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace orvane::testing {
namespace {

int listenLoopback(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 16);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

bool readSome(int fd, std::vector<unsigned char>& buf, size_t want) {
  while (buf.size() < want) {
    unsigned char tmp[512];
    ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.insert(buf.end(), tmp, tmp + n);
  }
  return true;
}

// A self-signed certificate made in memory: no client trusts it.
SSL_CTX* untrustedContext() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("untrusted.test"), -1,
                             -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

}  // namespace

uint16_t closedPort() {
  uint16_t port = 0;
  int fd = listenLoopback(port);
  ::close(fd);
  return port;
}

FailingPeer::FailingPeer(PeerKind kind, uint8_t socksReply) : kind_(kind), socksReply_(socksReply) {
  listenFd_ = listenLoopback(port_);
  if (kind_ == PeerKind::kUntrustedTls) tlsCtx_ = untrustedContext();
  thread_ = std::thread([this] { run(); });
}

FailingPeer::~FailingPeer() {
  stop_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  thread_.join();
  ::close(listenFd_);
  if (tlsCtx_) SSL_CTX_free(static_cast<SSL_CTX*>(tlsCtx_));
}

void FailingPeer::run() {
  std::vector<std::thread> conns;
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    conns.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
  for (auto& t : conns) t.join();
}

void FailingPeer::serve(int fd) {
  std::vector<unsigned char> buf;
  switch (kind_) {
    case PeerKind::kResetAfterRequest: {
      readSome(fd, buf, 1);
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);  // the close after serve() sends RST
      break;
    }
    case PeerKind::kSilent: {
      while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
          char tmp[512];
          if (::read(fd, tmp, sizeof tmp) <= 0) break;
        }
      }
      break;
    }
    case PeerKind::kCloseAfterRequest: {
      // A clean end (FIN) without an answer; the request is read first so that closing with
      // unread data does not turn into a reset.
      readSome(fd, buf, 1);
      ::shutdown(fd, SHUT_WR);
      char tmp[512];
      while (::read(fd, tmp, sizeof tmp) > 0) {
      }
      break;
    }
    case PeerKind::kUntrustedTls: {
      SSL* ssl = SSL_new(static_cast<SSL_CTX*>(tlsCtx_));
      SSL_set_fd(ssl, fd);
      SSL_accept(ssl);  // the client gives up when it sees the certificate
      SSL_free(ssl);
      break;
    }
    case PeerKind::kSocksRefuse: {
      // Greeting: VER NMETHODS METHODS...; answer "no authentication".
      if (!readSome(fd, buf, 2) || !readSome(fd, buf, 2 + buf[1])) break;
      const unsigned char method[] = {5, 0};
      if (::write(fd, method, 2) != 2) break;
      buf.clear();
      // Request: VER CMD RSV ATYP ...; read its head, then refuse.
      if (!readSome(fd, buf, 5)) break;
      const unsigned char reply[] = {5, socksReply_, 0, 1, 0, 0, 0, 0, 0, 0};
      (void)!::write(fd, reply, sizeof reply);
      break;
    }
  }
}

}  // namespace orvane::testing
