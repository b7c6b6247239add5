// Outbound manager.
#include "tessik/app/proxyman/outbound/manager.h"

#include <mutex>

namespace tessik::proxyman::outbound {

using HandlerPtr = std::shared_ptr<features::outbound::Handler>;

// Keeps the outbound handlers in a map by tag and a list for those without one, and starts or
// closes them together. Lookups share the lock, while changes, Start and Close hold it
// exclusively, so handlers must not call back into the manager from their own Start or Close.
HandlerPtr Manager::GetHandler(const std::string& tag) const {
  std::shared_lock lock(access_);
  auto it = taggedHandler_.find(tag);
  return it == taggedHandler_.end() ? nullptr : it->second;
}

HandlerPtr Manager::GetDefaultHandler() const {
  std::shared_lock lock(access_);
  return defaultHandler_;
}

Error Manager::AddHandler(const session::Context&, HandlerPtr handler) {
  std::unique_lock lock(access_);
  const std::string& tag = handler->Tag();
  if (!tag.empty() && taggedHandler_.count(tag)) return Error::New("existing tag found: ", tag);
  // Also applies after the default was removed: the next handler added takes its place.
  if (!defaultHandler_) defaultHandler_ = handler;
  if (tag.empty()) {
    untaggedHandlers_.push_back(handler);
  } else {
    taggedHandler_[tag] = handler;
  }
  // After Start the manager has to start late additions itself; before it, they wait for Start.
  if (running_) return handler->Start();
  return {};
}

Error Manager::RemoveHandler(const session::Context&, const std::string& tag) {
  if (tag.empty()) return Error::New("not enough information for making a decision");
  std::unique_lock lock(access_);
  taggedHandler_.erase(tag);
  // Compares by tag, so an untagged default is never cleared here.
  if (defaultHandler_ && defaultHandler_->Tag() == tag) defaultHandler_ = nullptr;
  return {};
}

std::vector<HandlerPtr> Manager::ListHandlers(const session::Context&) const {
  std::shared_lock lock(access_);
  std::vector<HandlerPtr> out(untaggedHandlers_);
  for (const auto& [tag, h] : taggedHandler_) out.push_back(h);
  return out;
}

Error Manager::Start() {
  std::unique_lock lock(access_);
  running_ = true;
  // The first failure ends the loop, leaving later handlers unstarted; Close below goes through
  // all of them and gathers their errors.
  for (const auto& [tag, h] : taggedHandler_)
    if (auto err = h->Start()) return err;
  for (const auto& h : untaggedHandlers_)
    if (auto err = h->Start()) return err;
  return {};
}

Error Manager::Close() {
  std::unique_lock lock(access_);
  running_ = false;
  std::vector<Error> errs;
  for (const auto& [tag, h] : taggedHandler_) errs.push_back(h->Close());
  for (const auto& h : untaggedHandlers_) errs.push_back(h->Close());
  return Error::Multi(std::move(errs));
}

}  // namespace tessik::proxyman::outbound
