// Inbound manager.
#include "tessik/app/proxyman/inbound/manager.h"

#include <mutex>

#include "tessik/common/log/logging.h"

namespace tessik::proxyman::inbound {

using HandlerPtr = std::shared_ptr<features::inbound::Handler>;

Error Manager::AddHandler(const session::Context&, HandlerPtr handler) {
  std::unique_lock lock(access_);
  const std::string& tag = handler->Tag();
  if (tag.empty()) {
    untaggedHandlers_.push_back(handler);
  } else {
    if (taggedHandlers_.count(tag)) return Error::New("existing tag found: ", tag);
    taggedHandlers_[tag] = handler;
  }
  if (running_) return handler->Start();
  return {};
}

Result<HandlerPtr> Manager::GetHandler(const session::Context&, const std::string& tag) const {
  std::shared_lock lock(access_);
  auto it = taggedHandlers_.find(tag);
  if (it == taggedHandlers_.end()) return Error::New("handler not found: ", tag);
  return it->second;
}

Error Manager::RemoveHandler(const session::Context& ctx, const std::string& tag) {
  if (tag.empty()) return Error::New("not enough information for making a decision");
  HandlerPtr h;
  {
    std::unique_lock lock(access_);
    auto it = taggedHandlers_.find(tag);
    if (it == taggedHandlers_.end()) return Error::New("not enough information for making a decision");
    h = it->second;
    taggedHandlers_.erase(it);
  }
  if (auto err = h->Close()) log::LogWarning(&ctx, "app/proxyman/inbound", err, "failed to close handler ", tag);
  return {};
}

std::vector<HandlerPtr> Manager::ListHandlers(const session::Context&) const {
  std::shared_lock lock(access_);
  std::vector<HandlerPtr> out(untaggedHandlers_);
  for (const auto& [tag, h] : taggedHandlers_) out.push_back(h);
  return out;
}

Error Manager::Start() {
  std::unique_lock lock(access_);
  running_ = true;
  for (const auto& [tag, h] : taggedHandlers_)
    if (auto err = h->Start()) return err;
  for (const auto& h : untaggedHandlers_)
    if (auto err = h->Start()) return err;
  return {};
}

Error Manager::Close() {
  std::unique_lock lock(access_);
  running_ = false;
  std::vector<Error> errs;
  for (const auto& [tag, h] : taggedHandlers_) errs.push_back(h->Close());
  for (const auto& h : untaggedHandlers_) errs.push_back(h->Close());
  Error all = Error::Multi(std::move(errs));
  if (all) return Error::New("failed to close all handlers").Base(all);
  return {};
}

}  // namespace tessik::proxyman::inbound
