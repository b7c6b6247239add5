// Message text forms and the process-wide handler, swapped under a reader/writer lock.
#include "tessik/common/log/log.h"

#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "tessik/common/log/general_logger.h"

namespace tessik::log {

// Turns the message kinds into text and passes messages to one handler shared by the whole
// process. Both Record overloads end in the same path: copy the handler pointer under the shared
// lock, release the lock, then call Handle. RegisterHandler swaps the pointer under the exclusive
// lock, so a message goes to either the old handler or the new one.
std::string GeneralMessage::String() const {
  std::string out = "[";
  out.append(SeverityName(severity_));
  out.append("] ");
  out.append(content_.String());
  return out;
}

std::string AccessMessage::String() const {
  std::string out = "from " + From + " " + Status + " " + To;
  if (!Detour.empty()) out += " [" + Detour + "]";
  if (!Reason.empty()) out += " " + Reason;
  if (!Email.empty()) out += " email: " + Email;
  return out;
}

std::string DNSLog::String() const {
  std::string out = Server + " " + Status + ": " + Domain + " -> [";
  for (std::size_t i = 0; i < Result.size(); ++i) {
    if (i > 0) out += ", ";
    out += Result[i];
  }
  out += "]";
  // Zero means the lookup was not timed, so no duration is printed.
  if (Elapsed.count() > 0) {
    // Integer division truncates to whole microseconds: 1234567 ns gives us = 1234 and prints "
    // 1.234ms".
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(Elapsed).count();
    char buf[32];
    std::snprintf(buf, sizeof buf, " %lld.%03lldms", static_cast<long long>(us / 1000), static_cast<long long>(us % 1000));
    out += buf;
  }
  if (Err) out += " <" + Err.String() + ">";
  return out;
}

namespace {

struct Global {
  std::shared_mutex mu;
  std::shared_ptr<Handler> handler = NewGeneralLogger(ConsoleWriterCreator());
};

Global& global() {
  static Global* g = new Global();  // never destroyed: tasks may still log during process exit
  return *g;
}

}  // namespace

void Record(std::shared_ptr<const Message> message) {
  // The local copy keeps the handler alive if RegisterHandler replaces it meanwhile. Handle runs
  // outside the lock, so a handler that itself records or registers does not deadlock on mu.
  std::shared_ptr<Handler> h;
  {
    std::shared_lock lock(global().mu);
    h = global().handler;
  }
  if (h) h->Handle(std::move(message));
}

void Record(Severity severity, Error content) {
  Record(std::make_shared<GeneralMessage>(severity, std::move(content)));
}

void RegisterHandler(std::shared_ptr<Handler> handler) {
  std::unique_lock lock(global().mu);
  global().handler = std::move(handler);
}

std::shared_ptr<Handler> CurrentHandler() {
  std::shared_lock lock(global().mu);
  return global().handler;
}

}  // namespace tessik::log
