// The inbound manager: the inbound handlers, tagged and untagged; starts and closes them with
// the instance.
#pragma once

#include <map>
#include <shared_mutex>

#include "tessik/features/inbound/inbound.h"

namespace tessik::proxyman::inbound {

class Manager final : public features::inbound::Manager {
 public:
  Error AddHandler(const session::Context& ctx, std::shared_ptr<features::inbound::Handler> handler) override;
  Result<std::shared_ptr<features::inbound::Handler>> GetHandler(const session::Context& ctx,
                                                                 const std::string& tag) const override;
  Error RemoveHandler(const session::Context& ctx, const std::string& tag) override;
  std::vector<std::shared_ptr<features::inbound::Handler>> ListHandlers(const session::Context& ctx) const override;
  Error Start() override;
  Error Close() override;

 private:
  mutable std::shared_mutex access_;
  std::vector<std::shared_ptr<features::inbound::Handler>> untaggedHandlers_;
  std::map<std::string, std::shared_ptr<features::inbound::Handler>> taggedHandlers_;
  bool running_ = false;
};

}  // namespace tessik::proxyman::inbound
