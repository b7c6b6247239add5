// The core's log feature: routes general messages at or above the configured level to the error
// handler and access messages to the access handler; installs itself as the process-wide handler.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "tessik/common/errors/result.h"
#include "tessik/common/log/address_mask.h"
#include "tessik/common/log/general_logger.h"
#include "tessik/common/log/log.h"

namespace tessik::applog {

enum class LogType { None = 0, Console = 1, File = 2, Event = 3 };

struct Config {
  LogType errorLogType = LogType::Console;
  Severity errorLogLevel = Severity::Warning;
  std::string errorLogPath;
  LogType accessLogType = LogType::Console;
  std::string accessLogPath;
  bool enableDnsLog = false;
  std::string maskAddress;  // empty: no masking; see log::ParseMaskAddress
};

// Makes the handler for a log type (tests replace the console writer).
using HandlerFactory = std::function<Result<std::shared_ptr<log::GeneralLogger>>(LogType, const std::string& path)>;
HandlerFactory DefaultHandlerFactory();

class Instance : public log::Handler, public std::enable_shared_from_this<Instance> {
 public:
  // Creates, installs as the process-wide handler and starts; fails when a handler cannot be
  // made ("failed to initialize access logger" / "failed to initialize error logger") or the
  // address mask is not one of the known forms (then nothing is installed).
  static Result<std::shared_ptr<Instance>> New(Config config, HandlerFactory factory = DefaultHandlerFactory());

  void Handle(std::shared_ptr<const log::Message> message) override;
  // Inactive afterwards, but stays installed: messages arriving until the next instance are dropped.
  Error Close();

 private:
  Instance(Config config, HandlerFactory factory) : config_(std::move(config)), factory_(std::move(factory)) {}
  Error start();

  Config config_;
  HandlerFactory factory_;
  mutable std::shared_mutex mu_;
  bool active_ = false;
  std::shared_ptr<log::GeneralLogger> accessLogger_;
  std::shared_ptr<log::GeneralLogger> errorLogger_;
  std::optional<log::MaskWidths> mask_;
};

}  // namespace tessik::applog
