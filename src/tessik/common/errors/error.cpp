// The core's error value and its text forms.
#include "tessik/common/errors/error.h"

#include <boost/asio/error.hpp>

namespace tessik::errors {

// Keeps an error as a shared node that is not changed once built, with a null node meaning
// success. The builders go through mutableCopy, which clones the outer node, so other holders of
// the original see no change while the inner chain stays shared. Severity, cause and code queries
// follow inner from layer to layer; a joined error keeps its members in parts, which those walks
// do not enter, and appendText is what descends into both.
struct Error::Node {
  Code code = Code::kGeneric;
  bool hasSeverity = false;
  std::uint8_t side = 0;  // 0 none, 1 read, 2 write
  Severity severity = Severity::Info;
  std::vector<std::string> prefix;
  std::string caller;
  std::string message;
  Error inner;
  std::error_code sys;
  std::vector<Error> parts;
};

std::string_view SeverityName(Severity s) {
  switch (s) {
    case Severity::Error:
      return "Error";
    case Severity::Warning:
      return "Warning";
    case Severity::Info:
      return "Info";
    case Severity::Debug:
      return "Debug";
    default:
      return "Unknown";
  }
}

Error::Error(Code code, std::string message, bool hasSeverity) {
  auto n = std::make_shared<Node>();
  n->code = code;
  n->message = std::move(message);
  n->hasSeverity = hasSeverity;
  node_ = std::move(n);
}

// Each condition gets one node, built on first use and shared by its copies. Callers must compare
// codes, not nodes: Eof().AtWarning() has a new node but still carries kEof. hasSeverity stays
// false, so these values do not influence the severity of an error wrapped around them.
#define TESSIK_SENTINEL(name, kind, text)                                               \
  Error Error::name() {                                                                 \
    static const Error e = [] {                                                         \
      auto n = std::make_shared<Node>();                                                \
      n->code = kind;                                                                   \
      n->message = text;                                                                \
      return Error(std::shared_ptr<const Node>(std::move(n)));                          \
    }();                                                                                \
    return e;                                                                           \
  }

TESSIK_SENTINEL(Eof, Code::kEof, "EOF")
TESSIK_SENTINEL(UnexpectedEof, Code::kUnexpectedEof, "unexpected EOF")
TESSIK_SENTINEL(ClosedPipe, Code::kClosedPipe, "io: read/write on closed pipe")
TESSIK_SENTINEL(ReadTimeout, Code::kReadTimeout, "IO timeout")
TESSIK_SENTINEL(BufferFull, Code::kBufferFull, "buffer is full")
TESSIK_SENTINEL(NotTimeoutReader, Code::kNotTimeoutReader, "not a TimeoutReader")
TESSIK_SENTINEL(Canceled, Code::kCanceled, "context canceled")
#undef TESSIK_SENTINEL

Error Error::FromCode(std::error_code ec) {
  if (!ec) return {};
  const boost::system::error_code beof = boost::asio::error::eof;
  const boost::system::error_code babort = boost::asio::error::operation_aborted;
  if (ec == static_cast<std::error_code>(beof)) return Eof();
  // Comparing with std::errc goes through the category's own mapping, so a cancellation reported
  // by a category other than Asio's is recognised too.
  if (ec == static_cast<std::error_code>(babort) || ec == std::errc::operation_canceled) return Canceled();
  auto n = std::make_shared<Node>();
  n->code = Code::kSystem;
  n->sys = ec;
  n->message = ec.message();
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

Error Error::FromCode(const boost::system::error_code& ec) {
  if (!ec) return {};
  if (ec == boost::asio::error::eof) return Eof();
  if (ec == boost::asio::error::operation_aborted) return Canceled();
  return FromCode(static_cast<std::error_code>(ec));
}

Error Error::Multi(std::vector<Error> errors) {
  std::vector<Error> kept;
  for (auto& e : errors) {
    if (e) kept.push_back(std::move(e));
  }
  if (kept.empty()) return {};
  // A single remaining error is still wrapped, so its code becomes kMulti and its text "multierr:
  // a | ".
  auto n = std::make_shared<Node>();
  n->code = Code::kMulti;
  n->parts = std::move(kept);
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

Error::Node& Error::mutableCopy(Error& out) const {
  // Without a node this starts a fresh kGeneric one, so a builder applied to a success value
  // returns a failure. The returned reference lives only as long as out, or a copy of it, holds
  // the node.
  auto n = node_ ? std::make_shared<Node>(*node_) : std::make_shared<Node>();
  Node& ref = *n;
  out.node_ = std::move(n);
  return ref;
}

Error Error::Base(Error inner) const {
  Error out;
  // Replaces an inner error that is already set; it does not append to the end of the chain.
  mutableCopy(out).inner = std::move(inner);
  return out;
}

Error Error::withSeverity(Severity s) const {
  Error out;
  Node& n = mutableCopy(out);
  n.severity = s;
  n.hasSeverity = true;
  return out;
}

Error Error::WithCaller(std::string_view caller) const {
  Error out;
  mutableCopy(out).caller = std::string(caller);
  return out;
}

Error Error::withPrefixText(std::string text) const {
  Error out;
  mutableCopy(out).prefix.push_back(std::move(text));
  return out;
}

Error Error::withSide(int side) const {
  // Success has to stay success here, since mutableCopy would otherwise give it a node and turn it
  // into a failure.
  if (!node_) return {};
  Error out;
  mutableCopy(out).side = static_cast<std::uint8_t>(side);
  return out;
}

// Looks at the outermost node only, so wrapping a marked error in a new one hides the mark.
bool Error::IsWriteError() const { return node_ && node_->side == 2; }
bool Error::IsReadError() const { return node_ && node_->side == 1; }

Code Error::code() const { return node_ ? node_->code : Code::kNone; }

bool Error::HasSeverity() const { return node_ && node_->hasSeverity; }

Severity Error::GetSeverity() const {
  if (!node_) return Severity::Unknown;
  Severity s = node_->hasSeverity ? node_->severity : Severity::Info;
  // A smaller value is more severe, so the minimum wins: Info (3) around Warning (2) around Error
  // (1) gives Error. The HasSeverity test keeps an inner error without a severity of its own from
  // counting as Info; Debug around Eof therefore stays Debug.
  if (node_->inner.HasSeverity()) {
    Severity in = node_->inner.GetSeverity();
    if (in < s) s = in;
  }
  return s;
}

// The reference points into the node and is valid only while some Error holds that node. The same
// goes for SystemCode, Errors, Message and Caller.
const Error& Error::Unwrap() const {
  static const Error none;
  return node_ ? node_->inner : none;
}

// A joined error without an inner one is its own cause, so IsEof is false for it even when its
// parts are all Eof.
Error Error::Cause() const {
  const Error* e = this;
  while (e->node_ && e->node_->inner) e = &e->node_->inner;
  return *e;
}

bool Error::Is(Code c) const {
  for (const Error* e = this; e->node_; e = &e->node_->inner) {
    if (e->node_->code == c) return true;
  }
  // The loop ends on a null node, as every chain does, so kNone is matched only when this error
  // itself is a success.
  return c == Code::kNone && !node_;
}

const std::error_code& Error::SystemCode() const {
  static const std::error_code none;
  return node_ ? node_->sys : none;
}

const std::vector<Error>& Error::Errors() const {
  static const std::vector<Error> none;
  return node_ ? node_->parts : none;
}

std::string_view Error::Message() const { return node_ ? std::string_view(node_->message) : ""; }
std::string_view Error::Caller() const { return node_ ? std::string_view(node_->caller) : ""; }

void Error::appendText(std::string& out) const {
  if (!node_) {
    out.append("<nil>");
    return;
  }
  const Node& n = *node_;
  // A joined error prints its parts alone; a prefix, caller or inner error added to it later does
  // not show in the text.
  if (n.code == Code::kMulti) {
    out.append("multierr: ");
    for (const auto& part : n.parts) {
      part.appendText(out);
      out.append(" | ");
    }
    return;
  }
  // Prefixes come out in the order they were added. New("dial
  // failed").WithPrefix(7).WithCaller("tcp").Base(Eof()) gives "[7] tcp: dial failed > EOF".
  for (const auto& p : n.prefix) {
    out.push_back('[');
    out.append(p);
    out.append("] ");
  }
  if (!n.caller.empty()) {
    out.append(n.caller);
    out.append(": ");
  }
  out.append(n.message);
  if (n.inner) {
    out.append(" > ");
    n.inner.appendText(out);
  }
}

std::string Error::String() const {
  std::string out;
  appendText(out);
  return out;
}

}  // namespace tessik::errors
