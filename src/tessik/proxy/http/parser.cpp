// Incremental HTTP/1.x parsers over Beast's basic parser (see parser.h).
#include "tessik/proxy/http/parser.h"

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

namespace tessik::proxy::http {

namespace bhttp = boost::beast::http;

// Turns pushed bytes into message heads and decoded bodies by driving one Beast parser per
// message. PutHead runs until the header is finished, Head then copies out the fields and derives
// the framing, and PutBody decodes into the caller's buffer until Done. PutEof settles a body that
// only the end of input can finish. The parser holds the state between calls, so a caller drops
// the consumed bytes, offers the rest again and makes a new object for the next message.
template <bool isRequest>
struct MessageParser<isRequest>::Impl {
  bhttp::parser<isRequest, bhttp::buffer_body> p;
  Impl() {
    p.header_limit(kHeadLimit);
    // Bodies pass through in pieces and are not collected, so Beast's default size limit is
    // lifted; with it a long transfer would fail partway.
    p.body_limit(boost::none);
  }
};

namespace {

Error parseError(const boost::system::error_code& ec) { return Error::New("malformed HTTP message: ", ec.message()); }

}  // namespace

template <bool isRequest>
MessageParser<isRequest>::MessageParser() : impl_(std::make_unique<Impl>()) {}
template <bool isRequest>
MessageParser<isRequest>::~MessageParser() = default;
template <bool isRequest>
MessageParser<isRequest>::MessageParser(MessageParser&&) noexcept = default;
template <bool isRequest>
MessageParser<isRequest>& MessageParser<isRequest>::operator=(MessageParser&&) noexcept = default;

template <bool isRequest>
void MessageParser<isRequest>::SkipBody() {
  // Beast accepts this only before the first bytes are parsed. With it the parser is done as soon
  // as the head is, even when Content-Length announces a body.
  if constexpr (!isRequest) impl_->p.skip(true);
}

template <bool isRequest>
bool MessageParser<isRequest>::HeadDone() const {
  return impl_->p.is_header_done();
}

template <bool isRequest>
bool MessageParser<isRequest>::Done() const {
  return impl_->p.is_done();
}

template <bool isRequest>
ParseStep MessageParser<isRequest>::PutHead(std::span<const std::uint8_t> in) {
  ParseStep s;
  auto& p = impl_->p;
  // Not eager, so put stops at the end of the head and body bytes stay unconsumed for PutBody.
  p.eager(false);
  while (!p.is_header_done()) {
    boost::system::error_code ec;
    std::size_t n = p.put(boost::asio::const_buffer(in.data() + s.consumed, in.size() - s.consumed), ec);
    s.consumed += n;
    if (ec == bhttp::error::need_more) {
      s.needMore = true;
      break;
    }
    if (ec) {
      s.err = parseError(ec);
      break;
    }
    if (n == 0) {
      s.needMore = true;
      break;
    }
  }
  if constexpr (!isRequest) {
    // Three digits are all the parser checks; a code below 100 has no meaning to pass on.
    if (!s.err && p.is_header_done() && p.get().result_int() < 100) {
      s.err = Error::New("malformed HTTP message: bad status code ", p.get().result_int());
    }
  } else {
    // A request whose last transfer coding is not chunked has no knowable end (RFC 9112 6.1).
    if (!s.err && p.is_header_done() && !p.chunked() && p.get().count(bhttp::field::transfer_encoding) > 0) {
      s.err = Error::New("malformed HTTP message: transfer coding without chunked");
    }
  }
  return s;
}

template <bool isRequest>
ParseStep MessageParser<isRequest>::PutBody(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  ParseStep s;
  auto& p = impl_->p;
  p.eager(true);
  // Beast asserts that a last-chunk it has begun is offered again with at least 5 bytes. A chunked
  // body always has at least that much left ("0\r\n\r\n"), so waiting for it costs nothing.
  constexpr std::size_t kLastChunkMin = 5;
  if (p.chunked() && !p.is_done() && in.size() < kLastChunkMin) {
    s.needMore = true;
    return s;
  }
  while (!p.is_done() && s.produced < out.size()) {
    auto& body = p.get().body();
    body.data = out.data() + s.produced;
    body.size = out.size() - s.produced;
    body.more = true;
    boost::system::error_code ec;
    std::size_t n = p.put(boost::asio::const_buffer(in.data() + s.consumed, in.size() - s.consumed), ec);
    s.consumed += n;
    // Beast lowers body.size by what it writes, so the difference is the running total: with 4096
    // bytes of output and 4000 left, produced is 96.
    s.produced = out.size() - body.size;
    // A full output span is no error: the caller empties it and calls again with the unread input.
    if (ec == bhttp::error::need_buffer) break;
    if (ec == bhttp::error::need_more) {
      s.needMore = true;
      break;
    }
    if (ec) {
      s.err = parseError(ec);
      break;
    }
    if (n == 0) {
      s.needMore = !p.is_done();
      break;
    }
  }
  // The parser outlives this call but the output span may not, so no pointer to it is kept.
  p.get().body().data = nullptr;
  return s;
}

template <bool isRequest>
Error MessageParser<isRequest>::PutEof() {
  auto& p = impl_->p;
  if (p.is_done()) return {};
  boost::system::error_code ec;
  p.put_eof(ec);
  if (ec) return parseError(ec);
  return {};
}

// The member definitions and Impl are visible only in this translation unit, so both variants must
// be instantiated here for other units to link.
template class MessageParser<true>;
template class MessageParser<false>;

namespace {

template <class Msg>
Headers headersOf(const Msg& m) {
  Headers h;
  for (const auto& f : m) h.Add(f.name_string(), f.value());
  return h;
}

}  // namespace

RequestHead RequestParser::Head() const {
  auto& p = impl_->p;
  const auto& m = p.get();
  RequestHead h;
  h.method = std::string(m.method_string());
  h.target = std::string(m.target());
  h.version = m.version();
  h.headers = headersOf(m);
  if (p.chunked()) {
    h.framing = BodyFraming::Chunked;
  } else if (auto n = p.content_length()) {
    h.framing = BodyFraming::Length;
    h.contentLength = *n;
  }
  return h;
}

ResponseHead ResponseParser::Head() const {
  auto& p = impl_->p;
  const auto& m = p.get();
  ResponseHead h;
  h.status = m.result_int();
  h.reason = std::string(m.reason());
  h.version = m.version();
  h.headers = headersOf(m);
  // Asked first because the answer to a HEAD request is finished here although it may carry a
  // Content-Length of 500; testing the length first would report a body that never comes.
  if (p.is_done()) {
    h.framing = BodyFraming::None;
  } else if (p.chunked()) {
    h.framing = BodyFraming::Chunked;
  } else if (auto n = p.content_length()) {
    h.framing = BodyFraming::Length;
    h.contentLength = *n;
  } else {
    h.framing = BodyFraming::UntilClose;
  }
  return h;
}

}  // namespace tessik::proxy::http
