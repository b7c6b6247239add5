// Finding and masking IP literals in free text. A candidate is a maximal run of hex digits, ":"
// and "." that does not continue a word; it is masked only when the strict IP parsers accept it
// (or, for "host:port", its host part), so names, times and numbers stay as they are.
#include "tessik/common/log/address_mask.h"

#include <algorithm>
#include <array>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <cctype>
#include <charconv>
#include <optional>

#include "tessik/common/net/address.h"

namespace tessik::log {

namespace {

bool parseWidth(std::string_view s, int max, int& out) {
  if (s.empty() || s.size() > 3) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out >= 0 && out <= max;
}

bool candidateChar(char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; }

bool wordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}

template <std::size_t N>
void keepPrefix(std::array<std::uint8_t, N>& ip, int width) {
  for (std::size_t i = 0; i < N; ++i) {
    int bits = width - static_cast<int>(i) * 8;
    if (bits >= 8) continue;
    ip[i] &= bits <= 0 ? 0 : static_cast<std::uint8_t>(0xFF << (8 - bits));
  }
}

std::string maskV4(std::array<std::uint8_t, 4> ip, int width) {
  keepPrefix(ip, width);
  return boost::asio::ip::address_v4(ip).to_string() + "/" + std::to_string(width);
}

std::string maskV6(std::array<std::uint8_t, 16> ip, int width) {
  keepPrefix(ip, width);
  return boost::asio::ip::address_v6(ip).to_string() + "/" + std::to_string(width);
}

// The masked form of one candidate run, or nothing when it is not an address.
std::optional<std::string> maskRun(std::string_view run, const MaskWidths& w) {
  if (run.find(':') != std::string_view::npos) {
    if (auto v6 = net::ParseIPv6(run)) {
      // An IPv4-mapped address is shown as the IPv4 address it carries.
      if (auto a = net::IPAddress(*v6); a && a->IsIPv4()) {
        std::array<std::uint8_t, 4> v4{};
        std::copy(a->IP().begin(), a->IP().end(), v4.begin());
        return maskV4(v4, w.v4);
      }
      return maskV6(*v6, w.v6);
    }
    // "1.2.3.4:443": mask the host, keep the port.
    auto colon = run.rfind(':');
    if (colon != std::string_view::npos && run.find(':') == colon) {
      if (auto v4 = net::ParseIPv4(run.substr(0, colon))) return maskV4(*v4, w.v4) + std::string(run.substr(colon));
    }
    return std::nullopt;
  }
  if (auto v4 = net::ParseIPv4(run)) return maskV4(*v4, w.v4);
  return std::nullopt;
}

}  // namespace

Result<MaskWidths> ParseMaskAddress(std::string_view mode) {
  if (mode == "quarter") return MaskWidths{24, 96};
  if (mode == "half") return MaskWidths{16, 64};
  if (mode == "full") return MaskWidths{0, 0};
  if (!mode.empty() && mode[0] == '/') {
    auto plus = mode.find('+');
    MaskWidths w;
    if (plus == std::string_view::npos) {
      if (parseWidth(mode.substr(1), 32, w.v4)) {
        w.v6 = w.v4 * 4;
        return w;
      }
    } else if (mode.size() > plus + 1 && mode[plus + 1] == '/' && parseWidth(mode.substr(1, plus - 1), 32, w.v4) &&
               parseWidth(mode.substr(plus + 2), 128, w.v6)) {
      return w;
    }
  }
  return Error::New("invalid address mask: ", mode);
}

std::string MaskAddresses(std::string_view text, const MaskWidths& widths) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (!candidateChar(text[i]) || (i > 0 && wordChar(text[i - 1]))) {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && candidateChar(text[j])) ++j;
    std::string_view run = text.substr(i, j - i);
    // A sentence may end right after an address.
    std::size_t trail = 0;
    while (trail < run.size() && run[run.size() - 1 - trail] == '.') ++trail;
    std::string_view body = run.substr(0, run.size() - trail);
    bool endsWord = j < text.size() && wordChar(text[j]);
    std::optional<std::string> masked;
    if (!endsWord && !body.empty()) masked = maskRun(body, widths);
    if (masked) {
      out += *masked;
      out.append(run.substr(body.size()));
    } else {
      out.append(run);
    }
    i = j;
  }
  return out;
}

}  // namespace tessik::log
