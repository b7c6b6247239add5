// An inner TLS session through the tunnel: an OpenSSL echo on loopback (versions and suites
// pinned) and a client of it through the core's SOCKS port. Test code only; loopback only.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "peers.h"
#include "pki.h"

namespace tessik::testing {

inline int listenLoopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ::listen(fd, 16);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

inline int connectLoopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// How the inner session is made: OpenSSL on both ends, versions and suites pinned.
struct Inner {
  const char* name;
  bool tls;
  int maxVersion;          // TLS1_3_VERSION or TLS1_2_VERSION
  const char* suites13;    // TLS 1.3 suites both ends allow
  bool direct;             // the flow may copy it raw
};

// One TLS (or plain) echo on loopback serving one connection at a time.
class TlsEcho {
 public:
  TlsEcho(const Inner& inner, const std::string& stateDir) : inner_(inner) {
    if (inner.tls) {
      devstack::ServerCert cert;
      std::string err;
      EXPECT_TRUE(devstack::makeServerCert(stateDir, {"localhost"}, cert, err)) << err;
      ctx_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_set_security_level(ctx_, 0);  // CCM-8 is below the default level
      SSL_CTX_set_max_proto_version(ctx_, inner.maxVersion);
      SSL_CTX_set_ciphersuites(ctx_, inner.suites13);
      BIO* cb = BIO_new_mem_buf(cert.certPem.data(), static_cast<int>(cert.certPem.size()));
      BIO* kb = BIO_new_mem_buf(cert.keyPem.data(), static_cast<int>(cert.keyPem.size()));
      X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
      EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
      EXPECT_EQ(SSL_CTX_use_certificate(ctx_, x), 1);
      EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx_, k), 1);
      X509_free(x);
      EVP_PKEY_free(k);
      BIO_free(cb);
      BIO_free(kb);
    }
    fd_ = listenLoopback(port_);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        serve(c);
        ::close(c);
      }
    });
  }
  ~TlsEcho() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    if (ctx_) SSL_CTX_free(ctx_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve(int c) {
    char b[16384];
    if (!ctx_) {
      ::send(c, "hi", 2, MSG_NOSIGNAL);
      for (ssize_t n; (n = ::recv(c, b, sizeof b, 0)) > 0;)
        if (::send(c, b, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
      return;
    }
    SSL* s = SSL_new(ctx_);
    SSL_set_fd(s, c);
    if (SSL_accept(s) == 1 && SSL_write(s, "hi", 2) == 2) {
      for (int n; (n = SSL_read(s, b, sizeof b)) > 0;)
        if (SSL_write(s, b, n) != n) break;
      SSL_shutdown(s);
    }
    SSL_free(s);
  }

  Inner inner_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A client of the echo through the core's SOCKS port: the echo's greeting, a short message and
// its echo, then the payload and its echo, then a clean end. Gives what came back. The greeting
// comes only after the echo has the client's whole handshake, so the short message is a write of
// its own, the first one made only of whole records.
inline std::string EchoThroughSocks(const Inner& inner, std::uint16_t socksPort, std::uint16_t echoPort,
                                    const std::string& payload, const std::string& host = "localhost") {
  asio::io_context io;
  tcp::socket sock(io);
  SocksConnect(sock, socksPort, host, echoPort);
  const int fd = sock.native_handle();
  // A tunnel that neither carries nor ends the connection fails the exchange instead of hanging it.
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string back;
  auto readN = [&](auto&& readSome, std::size_t n) {
    std::string got;
    char b[16384];
    while (got.size() < n) {
      int r = readSome(b, static_cast<int>(std::min<std::size_t>(sizeof b, n - got.size())));
      if (r <= 0) break;
      got.append(b, static_cast<std::size_t>(r));
    }
    return got;
  };
  if (!inner.tls) {
    auto rd = [&](char* b, int n) { return static_cast<int>(::recv(fd, b, static_cast<std::size_t>(n), 0)); };
    back += readN(rd, 2);
    ::send(fd, "ping", 4, MSG_NOSIGNAL);
    back += readN(rd, 4);
    std::thread w([&] { ::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL); });
    back += readN(rd, payload.size());
    w.join();
    return back;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_max_proto_version(ctx, inner.maxVersion);
  SSL_CTX_set_ciphersuites(ctx, inner.suites13);
  SSL* s = SSL_new(ctx);
  SSL_set_fd(s, fd);
  SSL_set_tlsext_host_name(s, "localhost");
  if (SSL_connect(s) == 1) {
    auto rd = [&](char* b, int n) { return SSL_read(s, b, n); };
    back += readN(rd, 2);
    SSL_write(s, "ping", 4);
    back += readN(rd, 4);
    // The echo answers while the payload still goes out: write and read on one SSL object
    // alternate in chunks small enough for the socket buffers.
    std::size_t sent = 0;
    std::string rest;
    while (sent < payload.size()) {
      std::size_t n = std::min<std::size_t>(65536, payload.size() - sent);
      if (SSL_write(s, payload.data() + sent, static_cast<int>(n)) != static_cast<int>(n)) break;
      sent += n;
      rest += readN(rd, n);
    }
    back += rest;
    SSL_shutdown(s);
  } else {
    ADD_FAILURE() << "inner handshake: " << ERR_error_string(ERR_get_error(), nullptr);
  }
  SSL_free(s);
  SSL_CTX_free(ctx);
  return back;
}

}  // namespace tessik::testing
