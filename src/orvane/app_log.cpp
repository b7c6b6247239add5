// The log writer: no buffering and no lock, a single append per line, so lines of several
// threads and processes never mix within a line.
#include "orvane/app_log.h"

#include <cstdio>
#include <ctime>
#include <vector>

#include "orvane/state.h"
#include "platform/files.h"

namespace orvane {
namespace {

// Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable; control characters without a
// short escape become hex, for example 0x1b gives \x1b.
std::string quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}

std::string plain(const LogArg& a) {
  if (auto* s = std::get_if<std::string>(&a.v)) return *s;
  if (auto* n = std::get_if<int64_t>(&a.v)) return std::to_string(*n);
  if (auto* u = std::get_if<uint64_t>(&a.v)) return std::to_string(*u);
  return std::get<bool>(a.v) ? "true" : "false";
}

}  // namespace

// Arguments are used up in order and %% takes none. A verb without an argument prints a marker
// such as "%!s(MISSING)", and surplus arguments are dropped.
std::string formatLog(std::string_view format, std::initializer_list<LogArg> args) {
  std::string out;
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A percent sign at the very end has no verb after it and is copied as it stands.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next == args.end()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    const LogArg& a = *next++;
    // Only %q with a text argument is special; for the other verbs the argument's own type decides
    // the output, so a wrong verb cannot misread it.
    if (verb == 'q' && std::holds_alternative<std::string>(a.v)) out += quote(std::get<std::string>(a.v));
    else out += plain(a);
  }
  return out;
}

void logLineText(const std::string& message) {
  if (dataDir.empty()) return;
  std::string path = dataDir + "/orvane.log";
  // The size is tested before the append, so a file at or below the limit still takes this line
  // and may end past it; the next call then rotates it. The cast keeps the comparison signed.
  if (platform::FileSize(path) > int64_t(kLogRotateBytes)) {
    // A failed rename (another process rotated first) leaves us appending to the current file.
    platform::RenameFile(path, path + ".1");
  }
  platform::File f = platform::File::Open(path, platform::File::Mode::kAppend, 0600);
  if (!f.ok()) return;
  std::time_t now = std::time(nullptr);
  // The reentrant conversions fill this local variable, so threads logging at once share no
  // buffer. The two platforms take the arguments in opposite order.
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  ::localtime_r(&now, &local);
#endif
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  // The line is put together in full first so that it goes out in a single write.
  std::string line = std::string(stamp) + " " + message + "\r\n";
  f.WriteAll(line);
}

}  // namespace orvane
