// The outbound manager: outbound handlers by tag; the first one added is the default.
#pragma once

#include <map>
#include <shared_mutex>

#include "tessik/features/outbound/outbound.h"

namespace tessik::proxyman::outbound {

// Shares ownership of the registered handlers and answers lookups by tag or for the default. The
// default is an extra pointer to a handler that also sits in one of the two containers, so removal
// has to update both places.
class Manager final : public features::outbound::Manager {
 public:
  std::shared_ptr<features::outbound::Handler> GetHandler(const std::string& tag) const override;
  std::shared_ptr<features::outbound::Handler> GetDefaultHandler() const override;
  Error AddHandler(const session::Context& ctx, std::shared_ptr<features::outbound::Handler> handler) override;
  Error RemoveHandler(const session::Context& ctx, const std::string& tag) override;
  std::vector<std::shared_ptr<features::outbound::Handler>> ListHandlers(const session::Context& ctx) const override;
  Error Start() override;
  Error Close() override;

 private:
  mutable std::shared_mutex access_;
  // Null before the first addition and after the default's removal.
  std::shared_ptr<features::outbound::Handler> defaultHandler_;
  std::map<std::string, std::shared_ptr<features::outbound::Handler>> taggedHandler_;
  std::vector<std::shared_ptr<features::outbound::Handler>> untaggedHandlers_;
  // Guarded by access_; decides whether AddHandler starts a handler at once.
  bool running_ = false;
};

}  // namespace tessik::proxyman::outbound
