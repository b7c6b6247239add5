// Incremental HTTP/1.x request and response parsers over byte spans (Beast's parser underneath,
// kept out of this header). The caller keeps its own input buffer: a head is taken only once it
// is complete, and every call says how many input bytes it used, so bytes of the next message
// stay where they are.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "tessik/common/errors/error.h"
#include "tessik/proxy/http/message.h"

namespace tessik::proxy::http {

// Largest request or response head accepted.
inline constexpr std::uint32_t kHeadLimit = 64 * 1024;

struct ParseStep {
  std::size_t consumed = 0;  // input bytes used
  std::size_t produced = 0;  // decoded body bytes written into the output span
  bool needMore = false;     // nothing more can happen without more input
  Error err;                 // the message is malformed
};

template <bool isRequest>
class MessageParser {
 public:
  MessageParser();
  ~MessageParser();
  MessageParser(MessageParser&&) noexcept;
  MessageParser& operator=(MessageParser&&) noexcept;

  // For the response to a HEAD request: the head is the whole message.
  void SkipBody();

  // Feeds bytes until the head is complete.
  ParseStep PutHead(std::span<const std::uint8_t> in);
  bool HeadDone() const;

  // Feeds body bytes; the decoded body goes into out (chunk framing removed).
  ParseStep PutBody(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
  // The input ended: completes a body that runs until close; an incomplete message is an error.
  Error PutEof();
  // The whole message has been read.
  bool Done() const;

 protected:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class RequestParser : public MessageParser<true> {
 public:
  // Valid once HeadDone().
  RequestHead Head() const;
};

class ResponseParser : public MessageParser<false> {
 public:
  ResponseHead Head() const;
};

}  // namespace tessik::proxy::http
