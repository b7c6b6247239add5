// The core's log messages (general and access), the handler interface and the process-wide
// handler that every core module records into.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tessik/common/errors/error.h"

namespace tessik::log {

class Message {
 public:
  virtual ~Message() = default;
  virtual std::string String() const = 0;
};

// "[" severity name "] " and the content's text.
class GeneralMessage final : public Message {
 public:
  GeneralMessage(Severity severity, Error content) : severity_(severity), content_(std::move(content)) {}
  Severity GetSeverity() const { return severity_; }
  const Error& Content() const { return content_; }
  std::string String() const override;

 private:
  Severity severity_;
  Error content_;
};

// One line per dispatched connection.
struct AccessMessage final : public Message {
  std::string From;
  std::string To;
  std::string Status;  // "accepted" or "rejected"
  std::string Reason;  // text of the reason, may be empty
  std::string Email;
  std::string Detour;
  std::string String() const override;
};

// One DNS lookup, for the DNS log (written only when that log is on).
struct DNSLog final : public Message {
  std::string Server;               // who answered: a server address or "localhost"
  std::string Domain;
  std::vector<std::string> Result;  // the addresses, in answer order
  std::string Status;               // "got answer" or "cache hit"
  std::chrono::nanoseconds Elapsed{0};
  Error Err;
  // Server " " Status ": " Domain " -> [" addresses joined by ", " "]", then " " elapsed in
  // milliseconds when measured, then " <" error ">" on failure.
  std::string String() const override;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void Handle(std::shared_ptr<const Message> message) = 0;
};

// Hands the message to the process-wide handler.
void Record(std::shared_ptr<const Message> message);
// Shorthand: records a GeneralMessage.
void Record(Severity severity, Error content);
// Replaces the process-wide handler (none drops every message).
void RegisterHandler(std::shared_ptr<Handler> handler);
std::shared_ptr<Handler> CurrentHandler();

}  // namespace tessik::log
