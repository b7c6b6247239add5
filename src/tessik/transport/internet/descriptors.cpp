// The descriptor shortage note (see descriptors.h).
#include "tessik/transport/internet/descriptors.h"

#include <atomic>
#include <boost/asio/error.hpp>
#include <chrono>
#include <string>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "tessik/common/log/logging.h"

namespace tessik::internet {

namespace {

constexpr auto kQuietFor = std::chrono::seconds(30);

std::atomic<bool> shortNow{false};
std::atomic<std::int64_t> lastWarned{-1};  // steady-clock seconds

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string limitText() {
#ifndef _WIN32
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
    return " (this process may have " + std::to_string(lim.rlim_cur) + " open)";
#endif
  return "";
}

}  // namespace

bool IsDescriptorShortage(const boost::system::error_code& ec) {
  return ec == boost::asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system;
}

void NoteDescriptorShortage(std::string_view step, const boost::system::error_code& ec) {
  if (shortNow.exchange(true, std::memory_order_relaxed)) return;
  const std::int64_t now = nowSeconds();
  std::int64_t last = lastWarned.load(std::memory_order_relaxed);
  if (last >= 0 && now - last < kQuietFor.count()) return;
  if (!lastWarned.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  log::LogWarning(nullptr, "transport/internet", Error(), "out of file descriptors at ", step, ": ", ec.message(),
                  limitText(), "; new connections wait or fail until some close. Raise the open files limit "
                  "(ulimit -n) if this happens under normal use");
}

void NoteDescriptorAvailable() {
  if (shortNow.load(std::memory_order_relaxed) && shortNow.exchange(false, std::memory_order_relaxed))
    log::LogInfo(nullptr, "transport/internet", Error(), "file descriptors available again");
}

}  // namespace tessik::internet
