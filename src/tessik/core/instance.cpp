// Instance: the feature list, resolutions by role, Start and Close.
#include "tessik/core/instance.h"

#include <string>

#include "tessik/common/log/logging.h"
#include "tessik/common/xudp/xudp.h"
#include "tessik/transport/internet/reality/reality.h"

namespace tessik::core {

std::string Version() { return "26.3.27"; }

// An instance dropped while running still stops its listeners.
Instance::~Instance() {
  if (IsRunning()) (void)Close();
}

bool Instance::IsRunning() const {
  std::lock_guard lock(statusLock_);
  return running_;
}

std::shared_ptr<features::Feature> Instance::GetFeature(features::Role role) const {
  std::lock_guard lock(resolveLock_);
  for (const auto& f : features_)
    if (f->Type() == role) return f;
  return nullptr;
}

bool Instance::hasAll(const std::vector<features::Role>& deps) const {
  for (auto role : deps) {
    bool found = false;
    for (const auto& f : features_) found = found || f->Type() == role;
    if (!found) return false;
  }
  return true;
}

Error Instance::AddFeature(std::shared_ptr<features::Feature> feature) {
  if (IsRunning()) {
    if (auto err = feature->Start()) log::LogInfo(nullptr, "core", err, "failed to start feature");
    return {};
  }
  std::vector<Resolution> ready;
  {
    std::lock_guard lock(resolveLock_);
    features_.push_back(std::move(feature));
    for (auto* list : {&pendingResolutions_, &pendingOptionalResolutions_}) {
      std::vector<Resolution> waiting;
      for (auto& r : *list) (hasAll(r.deps) ? ready : waiting).push_back(std::move(r));
      *list = std::move(waiting);
    }
  }
  // Callbacks run without the lock: they look features up themselves.
  Error last;
  for (auto& r : ready) last = r.callback();
  return last;
}

Error Instance::addResolution(Resolution r, bool optional) {
  {
    std::lock_guard lock(resolveLock_);
    if (!hasAll(r.deps)) {
      (optional ? pendingOptionalResolutions_ : pendingResolutions_).push_back(std::move(r));
      return {};
    }
  }
  return r.callback();
}

Result<std::shared_ptr<proxy::Object>> Instance::CreateObject(const CreateContext& ctx,
                                                              const config::ProxySettings& settings) const {
  return registry_->CreateObject(ctx, settings);
}

Error Instance::Start() {
  // The global-id key is settled before any connection can ask for an id.
  (void)xudp::BaseKey();
  std::lock_guard lock(statusLock_);
  running_ = true;
  std::vector<std::shared_ptr<features::Feature>> list;
  {
    std::lock_guard rl(resolveLock_);
    list = features_;
  }
  for (const auto& f : list)
    if (auto err = f->Start()) return err;
  log::LogAt(Severity::Warning, nullptr, "core", Error::New("Tessik ", Version(), " started"));
  return {};
}

Error Instance::Close() {
  std::lock_guard lock(statusLock_);
  running_ = false;
  std::vector<std::shared_ptr<features::Feature>> list;
  {
    std::lock_guard rl(resolveLock_);
    list = features_;
  }
  std::vector<Error> errs;
  for (const auto& f : list)
    if (auto err = f->Close()) errs.push_back(err);
  // Spiders outlive the dial that started them; they end with the instance.
  internet::reality::CloseSpiders();
  if (errs.empty()) return {};
  return Error::New("failed to close all features").Base(Error::Multi(std::move(errs)));
}

}  // namespace tessik::core
