// The core's log feature.
#include "tessik/app/log/log.h"

#include <mutex>

namespace tessik::applog {

namespace {
constexpr const char* kCaller = "app/log";
}

HandlerFactory DefaultHandlerFactory() {
  return [](LogType type, const std::string& path) -> Result<std::shared_ptr<log::GeneralLogger>> {
    switch (type) {
      case LogType::Console:
        return log::NewGeneralLogger(log::ConsoleWriterCreator());
      case LogType::File: {
        auto creator = log::FileWriterCreator(path);
        if (!creator) return creator.error();
        return log::NewGeneralLogger(std::move(*creator));
      }
      default:
        return std::shared_ptr<log::GeneralLogger>();
    }
  };
}

Result<std::shared_ptr<Instance>> Instance::New(Config config, HandlerFactory factory) {
  std::shared_ptr<Instance> g(new Instance(std::move(config), std::move(factory)));
  if (!g->config_.maskAddress.empty()) {
    auto widths = log::ParseMaskAddress(g->config_.maskAddress);
    if (!widths) return Error::New("failed to initialize logger").WithCaller(kCaller).Base(widths.error()).AtWarning();
    g->mask_ = *widths;
  }
  log::RegisterHandler(g);
  if (Error e = g->start()) return e;
  log::Record(Severity::Debug, Error::New("Logger started").WithCaller(kCaller).AtDebug());
  return g;
}

Error Instance::start() {
  std::unique_lock lock(mu_);
  if (active_) return {};
  active_ = true;
  auto access = factory_(config_.accessLogType, config_.accessLogPath);
  if (!access) return Error::New("failed to initialize access logger").WithCaller(kCaller).Base(access.error()).AtWarning();
  accessLogger_ = *access;
  auto error = factory_(config_.errorLogType, config_.errorLogPath);
  if (!error) return Error::New("failed to initialize error logger").WithCaller(kCaller).Base(error.error()).AtWarning();
  errorLogger_ = *error;
  return {};
}

void Instance::Handle(std::shared_ptr<const log::Message> message) {
  std::shared_lock lock(mu_);
  if (!active_) return;
  auto masked = [this](std::shared_ptr<const log::Message> m) -> std::shared_ptr<const log::Message> {
    if (!mask_) return m;
    return std::make_shared<log::MaskedMessage>(std::move(m), *mask_);
  };
  if (auto* general = dynamic_cast<const log::GeneralMessage*>(message.get())) {
    // Dropped before any formatting when below the level.
    if (errorLogger_ && general->GetSeverity() <= config_.errorLogLevel) errorLogger_->Handle(masked(std::move(message)));
    return;
  }
  if (dynamic_cast<const log::AccessMessage*>(message.get())) {
    if (accessLogger_) accessLogger_->Handle(masked(std::move(message)));
    return;
  }
  if (dynamic_cast<const log::DNSLog*>(message.get())) {
    if (config_.enableDnsLog && accessLogger_) accessLogger_->Handle(masked(std::move(message)));
  }
}

Error Instance::Close() {
  log::Record(Severity::Debug, Error::New("Logger closing").WithCaller(kCaller).AtDebug());
  std::unique_lock lock(mu_);
  if (!active_) return {};
  active_ = false;
  if (accessLogger_) accessLogger_->Close();
  if (errorLogger_) errorLogger_->Close();
  accessLogger_.reset();
  errorLogger_.reset();
  return {};
}

}  // namespace tessik::applog
