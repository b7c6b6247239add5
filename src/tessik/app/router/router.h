// The router: walks its rules in configuration order and names the outbound of the first rule
// whose conditions all hold, or answers "no clue" so the dispatcher takes the default outbound.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tessik/app/router/condition.h"
#include "tessik/app/router/context.h"
#include "tessik/app/router/rule_config.h"
#include "tessik/common/errors/result.h"

namespace tessik::router {

struct Rule {
  std::string Tag;  // outbound tag
  std::string RuleTag;
  std::unique_ptr<ConditionChan> Condition;
};

class Route {
 public:
  Route(const Context* ctx, std::string outboundTag, std::string ruleTag)
      : ctx_(ctx), outboundTag_(std::move(outboundTag)), ruleTag_(std::move(ruleTag)) {}
  const std::string& GetOutboundTag() const { return outboundTag_; }
  const std::string& GetRuleTag() const { return ruleTag_; }
  const std::vector<std::string>& GetOutboundGroupTags() const { return groupTags_; }
  // The context the route was picked for; valid while the caller's context lives.
  const Context& GetContext() const { return *ctx_; }

 private:
  const Context* ctx_;
  std::string outboundTag_;
  std::string ruleTag_;
  std::vector<std::string> groupTags_;
};

// Immutable once built: PickRoute takes no lock and may run on any number of threads.
class Router {
 public:
  // Fails with "this rule has no effective fields" or an IP set error of the first bad rule.
  static Result<std::shared_ptr<const Router>> New(const Config& config);

  // The route of the first matching rule, else ErrNoClue.
  Result<Route> PickRoute(const Context& ctx) const;
  DomainStrategy GetDomainStrategy() const { return strategy_; }
  std::size_t RuleCount() const { return rules_.size(); }

  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

 private:
  Router() = default;
  DomainStrategy strategy_ = DomainStrategy::AsIs;
  std::vector<Rule> rules_;
};

}  // namespace tessik::router
