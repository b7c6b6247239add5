// The inbound role: a Handler owns the listeners of one configured inbound; the Manager holds
// the handlers and starts and closes them with the instance.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tessik/common/errors/result.h"
#include "tessik/common/session/session.h"
#include "tessik/features/feature.h"

namespace tessik::features::inbound {

class Handler {
 public:
  virtual ~Handler() = default;
  virtual const std::string& Tag() const = 0;
  // Binds the listeners; a busy port fails with the platform's bind message in the text.
  virtual Error Start() = 0;
  // Stops the listeners; connections in flight wind down on their own.
  virtual Error Close() = 0;
};

class Manager : public Feature {
 public:
  static constexpr Role kRole = Role::kInboundManager;
  Role Type() const override { return kRole; }

  virtual Error AddHandler(const session::Context& ctx, std::shared_ptr<Handler> handler) = 0;
  // "handler not found: " + tag.
  virtual Result<std::shared_ptr<Handler>> GetHandler(const session::Context& ctx, const std::string& tag) const = 0;
  virtual Error RemoveHandler(const session::Context& ctx, const std::string& tag) = 0;
  virtual std::vector<std::shared_ptr<Handler>> ListHandlers(const session::Context& ctx) const = 0;
};

}  // namespace tessik::features::inbound
