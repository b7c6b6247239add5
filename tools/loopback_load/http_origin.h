// A keep-alive HTTP/1.1 origin on 127.0.0.1 (port chosen by the system) that answers every
// request with one fixed body and a Content-Length, and counts what it served.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace loopback_load {

class HttpOrigin {
 public:
  // `bodySize` bytes of 'x' per response; `threads` event-loop threads.
  explicit HttpOrigin(std::size_t bodySize = 1024, int threads = 1);
  ~HttpOrigin();
  HttpOrigin(const HttpOrigin&) = delete;
  HttpOrigin& operator=(const HttpOrigin&) = delete;

  std::uint16_t Port() const;
  // Requests answered 200 (origin-form target, complete head).
  std::uint64_t Served() const;
  // Requests answered 400: an absolute-form target (a proxy must send origin form) or a head
  // that could not be read.
  std::uint64_t Refused() const;
  std::uint64_t Accepted() const;  // connections
  int Open() const;                // connections open now

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace loopback_load
