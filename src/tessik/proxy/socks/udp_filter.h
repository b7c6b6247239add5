// UDPFilter: the client hosts that may relay UDP through a password-protected SOCKS listener.
// A host is allowed while at least one of its authenticated UDP ASSOCIATE connections is open;
// when the last one closes the host is dropped again.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tessik::proxy::socks {

class UDPFilter : public std::enable_shared_from_this<UDPFilter> {
 public:
  class Entry {
   public:
    Entry(std::shared_ptr<UDPFilter> f, std::string host) : filter_(std::move(f)), host_(std::move(host)) {}
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    std::shared_ptr<UDPFilter> filter_;
    std::string host_;
  };

  // address: "host:port" or a bare host; the host part is stored. Keep the Entry for as long as
  // the association lasts.
  std::unique_ptr<Entry> Add(const std::string& address);
  bool Check(const std::string& address) const;

 private:
  static std::string hostOf(const std::string& address);
  mutable std::mutex mu_;
  std::map<std::string, int> live_;
};

}  // namespace tessik::proxy::socks
