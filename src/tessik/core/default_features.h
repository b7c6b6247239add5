// The features the instance makes itself: the router feature over the configured router, the
// fall-back DefaultRouter, the local DNS client and the log feature.
#pragma once

#include <memory>

#include "tessik/app/log/log.h"
#include "tessik/app/router/router.h"
#include "tessik/features/dns/client.h"
#include "tessik/features/feature.h"
#include "tessik/features/routing/router.h"

namespace tessik::core {

class RouterFeature final : public features::routing::Router {
 public:
  explicit RouterFeature(std::shared_ptr<const router::Router> r) : router_(std::move(r)) {}
  Result<router::Route> PickRoute(const router::Context& ctx) const override { return router_->PickRoute(ctx); }
  Error Start() override { return {}; }
  Error Close() override { return {}; }

 private:
  std::shared_ptr<const router::Router> router_;
};

// Used when the configuration has no routing: every question has no answer.
class DefaultRouter final : public features::routing::Router {
 public:
  Result<router::Route> PickRoute(const router::Context&) const override;
  Error Start() override { return {}; }
  Error Close() override { return {}; }
};

// Asks the operating system's resolver; answers live 300 s.
class LocalDnsClient final : public features::dns::Client {
 public:
  boost::asio::awaitable<Result<std::vector<net::Address>>> LookupIP(std::string host, bool ipv4, bool ipv6) override;
  Error Start() override { return {}; }
  Error Close() override { return {}; }
};

// The core log as a feature: created (and installed) at New, closed with the instance.
class LogFeature final : public features::Feature {
 public:
  static constexpr features::Role kRole = features::Role::kLog;
  explicit LogFeature(std::shared_ptr<applog::Instance> log) : log_(std::move(log)) {}
  features::Role Type() const override { return kRole; }
  Error Start() override { return {}; }
  Error Close() override { return log_->Close(); }

 private:
  std::shared_ptr<applog::Instance> log_;
};

}  // namespace tessik::core
