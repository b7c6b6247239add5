// The outbound role: a Handler wraps one outbound protocol (and is its Dialer); the Manager holds
// the handlers by tag and knows the default one (the first added).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "tessik/common/buf/io.h"
#include "tessik/common/errors/error.h"
#include "tessik/common/session/session.h"
#include "tessik/features/feature.h"

namespace tessik::features::outbound {

class Handler {
 public:
  virtual ~Handler() = default;
  virtual const std::string& Tag() const = 0;
  // Carries the link to the destination of the context's last Outbound record; returns when the
  // outbound is finished with it. Failures are logged and end the link, never raised.
  virtual boost::asio::awaitable<void> Dispatch(session::Context ctx, buf::Link link) = 0;
  virtual Error Start() = 0;
  virtual Error Close() = 0;
};

class Manager : public Feature {
 public:
  static constexpr Role kRole = Role::kOutboundManager;
  Role Type() const override { return kRole; }

  // None when the tag is unknown.
  virtual std::shared_ptr<Handler> GetHandler(const std::string& tag) const = 0;
  virtual std::shared_ptr<Handler> GetDefaultHandler() const = 0;
  // "existing tag found: " + tag for a taken tag; started at once when the manager runs.
  virtual Error AddHandler(const session::Context& ctx, std::shared_ptr<Handler> handler) = 0;
  virtual Error RemoveHandler(const session::Context& ctx, const std::string& tag) = 0;
  // Untagged, then tagged.
  virtual std::vector<std::shared_ptr<Handler>> ListHandlers(const session::Context& ctx) const = 0;
};

}  // namespace tessik::features::outbound
