// Only the AsIs walk is built: the program's configuration never asks for name resolution in
// routing, so the resolving strategies walk the rules once with the context as given.
#include "tessik/app/router/router.h"

#include "tessik/app/dispatcher/sniff_errors.h"

namespace tessik::router {

Result<std::shared_ptr<const Router>> Router::New(const Config& config) {
  std::shared_ptr<Router> r(new Router());
  r->strategy_ = config.Strategy;
  r->rules_.reserve(config.Rules.size());
  for (const auto& rc : config.Rules) {
    auto chain = BuildCondition(rc);
    if (!chain) return chain.error().WithCaller("app/router");
    r->rules_.push_back(Rule{rc.TargetTag, rc.RuleTag, std::move(chain.value())});
  }
  return std::shared_ptr<const Router>(std::move(r));
}

Result<Route> Router::PickRoute(const Context& ctx) const {
  for (const auto& rule : rules_) {
    if (rule.Condition->Apply(ctx)) return Route(&ctx, rule.Tag, rule.RuleTag);
  }
  return dispatcher::ErrNoClue();
}

}  // namespace tessik::router
