// A small HTTPS/1.1 server on a loopback socket: one thread per connection, keep-alive, and
// the faults the tests ask for (delays, connection resets) applied on the wire.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace devstack {

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // target before "?"
  std::string query;   // target after "?", without it
  std::string host;    // Host header without the port, lower-cased
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  std::string peer;  // remote address

  std::string header(const std::string& lowerName) const;
  std::string queryParam(const std::string& name) const;  // percent-decoded
  std::string cookie(const std::string& name) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int delayMs = 0;     // wait before answering
  bool reset = false;  // answer nothing; abort the connection with a TCP reset

  static Response json(int status, const std::string& body);
  static Response text(int status, const std::string& body, const std::string& type = "text/plain; charset=utf-8");
};

using Handler = std::function<Response(const Request&)>;

class HttpsServer {
 public:
  HttpsServer() = default;
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;
  ~HttpsServer();

  // Binds 127.0.0.1:port (0: the system chooses) and starts accepting.
  bool start(const std::string& certPem, const std::string& keyPem, uint16_t port, Handler handler,
             std::string& err);
  uint16_t port() const { return port_; }
  void stop();

 private:
  void acceptLoop();
  void serve(int fd, std::string peer);

  void* ctx_ = nullptr;  // SSL_CTX
  int listenFd_ = -1;
  uint16_t port_ = 0;
  Handler handler_;
  std::atomic<bool> stopping_{false};
};

}  // namespace devstack
