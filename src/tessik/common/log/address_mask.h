// Address masking for the core log: IPv4 and IPv6 addresses inside a line's text are cut to a
// network prefix ("192.168.1.0/24"), so a shared log does not reveal who connected where.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tessik/common/errors/result.h"
#include "tessik/common/log/log.h"

namespace tessik::log {

// Prefix lengths kept for each family.
struct MaskWidths {
  int v4 = 32;
  int v6 = 128;
  friend bool operator==(const MaskWidths&, const MaskWidths&) = default;
};

// Mode texts: "quarter" (/24, /96), "half" (/16, /64), "full" (/0, /0), or explicit widths
// "/N" (IPv4 only; IPv6 then keeps the same share of its bits) or "/N+/M". Anything else fails
// with "invalid address mask: " and the text.
Result<MaskWidths> ParseMaskAddress(std::string_view mode);

// The text with every IPv4 and IPv6 address replaced by its masked prefix.
std::string MaskAddresses(std::string_view text, const MaskWidths& widths);

// A message whose text is the wrapped message's text, masked.
class MaskedMessage final : public Message {
 public:
  MaskedMessage(std::shared_ptr<const Message> inner, MaskWidths widths) : inner_(std::move(inner)), widths_(widths) {}
  std::string String() const override { return MaskAddresses(inner_->String(), widths_); }
  const Message& Inner() const { return *inner_; }

 private:
  std::shared_ptr<const Message> inner_;
  MaskWidths widths_;
};

}  // namespace tessik::log
