#include "dns.h"

#include <cstring>

namespace ovawg {

std::optional<orvane::wg::Bytes> DnsQuery(const std::string& name, std::uint16_t id) {
  if (name.empty() || name.size() > 253) return std::nullopt;
  orvane::wg::Bytes q = {std::uint8_t(id >> 8), std::uint8_t(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  const std::string n = name.back() == '.' ? name.substr(0, name.size() - 1) : name;
  while (start <= n.size()) {
    const std::size_t dot = std::min(n.find('.', start), n.size());
    const std::size_t len = dot - start;
    if (len == 0 || len > 63) return std::nullopt;
    q.push_back(std::uint8_t(len));
    q.insert(q.end(), n.begin() + std::ptrdiff_t(start), n.begin() + std::ptrdiff_t(dot));
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});  // root, type A, class IN
  return q;
}

std::optional<std::uint32_t> DnsAnswer(orvane::wg::ByteSpan r, std::uint16_t id) {
  if (r.size() < 12 || (r[0] << 8 | r[1]) != id || !(r[2] & 0x80) || (r[3] & 0x0f) != 0) return std::nullopt;
  const std::size_t qd = std::size_t(r[4] << 8 | r[5]), an = std::size_t(r[6] << 8 | r[7]);
  std::size_t pos = 12;
  // A name is labels up to a zero byte, or up to a two-byte pointer; we only step over it.
  auto skipName = [&]() {
    while (pos < r.size()) {
      const std::uint8_t len = r[pos];
      if (len == 0) return ++pos, true;
      if ((len & 0xc0) == 0xc0) return pos += 2, pos <= r.size();
      if (len & 0xc0) return false;
      pos += 1 + len;
    }
    return false;
  };
  for (std::size_t i = 0; i < qd; ++i) {
    if (!skipName() || (pos += 4) > r.size()) return std::nullopt;
  }
  for (std::size_t i = 0; i < an; ++i) {
    if (!skipName() || pos + 10 > r.size()) return std::nullopt;
    const int type = r[pos] << 8 | r[pos + 1], cls = r[pos + 2] << 8 | r[pos + 3];
    const std::size_t rdlen = std::size_t(r[pos + 8] << 8 | r[pos + 9]);
    pos += 10;
    if (pos + rdlen > r.size()) return std::nullopt;
    if (type == 1 && cls == 1 && rdlen == 4) {
      std::uint32_t a;
      std::memcpy(&a, &r[pos], 4);
      return a;
    }
    pos += rdlen;
  }
  return std::nullopt;
}

}  // namespace ovawg
