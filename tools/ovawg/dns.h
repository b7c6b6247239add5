// The helper's DNS messages: an A query for a name, and the first A record of an answer.
#pragma once

#include <optional>
#include <string>

#include "wg/blake2s.h"

namespace ovawg {

// nullopt when the name has an empty or over-long label or is over 253 characters.
std::optional<orvane::wg::Bytes> DnsQuery(const std::string& name, std::uint16_t id);
// The first A record (network byte order) of a successful answer to query `id`; nullopt for an
// error answer, no A record, or a message that ends early.
std::optional<std::uint32_t> DnsAnswer(orvane::wg::ByteSpan reply, std::uint16_t id);

}  // namespace ovawg
