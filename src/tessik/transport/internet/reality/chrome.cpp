// The browser the spider poses as: a desktop Chrome on Windows of the version a user would have today.
#include <cpuid.h>

#include <chrono>
#include <random>

#include "crypto/random.h"
#include "tessik/transport/internet/reality/reality.h"

namespace tessik::internet::reality {

namespace {

// A seed from the processor's identification, so one machine always assumes the same releases.
std::uint64_t machineSeed() {
  std::uint64_t seed = 0x9e3779b97f4a7c15ULL;
  auto mix = [&seed](std::uint32_t v) { seed = (seed ^ v) * 0x100000001b3ULL; };
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(0, &a, &b, &c, &d)) {
    mix(b), mix(d), mix(c);
    if (__get_cpuid(1, &a, &b, &c, &d)) mix(a);
  }
#endif
  return seed;
}

}  // namespace

std::int64_t RandomBetween(std::int64_t a, std::int64_t b) {
  if (a == b) return a;
  std::int64_t lo = std::min(a, b);
  auto span = static_cast<std::uint64_t>(std::max(a, b)) - static_cast<std::uint64_t>(lo);
  return lo + static_cast<std::int64_t>(orvane::crypto::RandomBelow(span));
}

int ChromeMajorVersion(std::int64_t now) {
  constexpr std::int64_t kAnchor = 1768262400;  // 2026-01-13 00:00:00 UTC: Chrome 144
  constexpr std::int64_t kDay = 86400;
  if (now < kAnchor) return 143;
  std::mt19937_64 gen(machineSeed());
  std::uniform_int_distribution<int> r(0, 20);
  int version = 144;
  std::int64_t date = kAnchor;
  for (;;) {
    std::int64_t next = date + (25 + r(gen)) * kDay;
    if (next > now) return version;
    date = next;
    ++version;
  }
}

int ChromeMajorVersion() {
  static const int v = ChromeMajorVersion(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  return v;
}

std::string ChromeBrandList(int v) {
  static constexpr char kGrease[] = {' ', '(', ':', '-', '.', '/', ')', ';', '=', '?', '_'};
  static constexpr int kPerm[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
  static constexpr int kGreaseVersion[3] = {8, 99, 24};
  auto entry = [](const std::string& brand, const std::string& version) {
    return "\"" + brand + "\";v=\"" + version + "\"";
  };
  const std::string ver = std::to_string(v);
  std::string entries[3] = {
      entry(std::string("Not") + kGrease[v % 11] + "A" + kGrease[(v + 1) % 11] + "Brand",
            std::to_string(kGreaseVersion[v % 3])),
      entry("Chromium", ver), entry("Google Chrome", ver)};
  std::string out[3];
  for (int i = 0; i < 3; ++i) out[kPerm[v % 6][i]] = entries[i];
  return out[0] + ", " + out[1] + ", " + out[2];
}

std::vector<std::pair<std::string, std::string>> NavigationHeaders(int v) {
  return {
      {"user-agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" +
                         std::to_string(v) + ".0.0.0 Safari/537.36"},
      {"sec-ch-ua", ChromeBrandList(v)},
      {"sec-ch-ua-mobile", "?0"},
      {"sec-ch-ua-platform", "\"Windows\""},
      {"dnt", "1"},
      {"accept-language", "en-US,en;q=0.9"},
      {"cache-control", "max-age=0"},
      {"upgrade-insecure-requests", "1"},
      {"accept",
       "text/html,application/xhtml+xml,application/xml;q=0.9,image/jxl,image/avif,image/webp,image/apng,*/*;q=0.8,"
       "application/signed-exchange;v=b3;q=0.7"},
      {"sec-fetch-site", "none"},
      {"sec-fetch-mode", "navigate"},
      {"sec-fetch-user", "?1"},
      {"sec-fetch-dest", "document"},
      {"priority", "u=0, i"},
  };
}

}  // namespace tessik::internet::reality
