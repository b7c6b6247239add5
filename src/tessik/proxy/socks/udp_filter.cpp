// Live-association filter for SOCKS UDP relaying (see udp_filter.h).
#include "tessik/proxy/socks/udp_filter.h"

#include "tessik/common/net/destination.h"

namespace tessik::proxy::socks {

std::string UDPFilter::hostOf(const std::string& address) {
  auto hp = net::SplitHostPort(address);
  return hp ? hp->host : address;
}

std::unique_ptr<UDPFilter::Entry> UDPFilter::Add(const std::string& address) {
  std::string host = hostOf(address);
  {
    std::lock_guard lock(mu_);
    ++live_[host];
  }
  return std::make_unique<Entry>(shared_from_this(), host);
}

bool UDPFilter::Check(const std::string& address) const {
  std::lock_guard lock(mu_);
  return live_.count(hostOf(address)) > 0;
}

UDPFilter::Entry::~Entry() {
  std::lock_guard lock(filter_->mu_);
  auto it = filter_->live_.find(host_);
  if (it != filter_->live_.end() && --it->second <= 0) filter_->live_.erase(it);
}

}  // namespace tessik::proxy::socks
