// Byte-at-a-time comment filter; quoted text (double or single quotes) is never a comment.
#include "tessik/infra/conf/json/comment_filter.h"

namespace tessik::conf::json {
namespace {

enum class State {
  Content,
  Escape,
  DoubleQuoted,
  DoubleQuotedEscape,
  SingleQuoted,
  SingleQuotedEscape,
  LineComment,
  Slash,
  BlockComment,
  BlockCommentStar,
};

}  // namespace

std::string FilterComments(std::string_view text) {
  std::string out;
  // Held-back characters are written at most once, so the output never outgrows the input and this
  // one reservation is enough.
  out.reserve(text.size());
  State st = State::Content;
  for (char c : text) {
    switch (st) {
      case State::Content:
        if (c == '"') {
          out += c;
          st = State::DoubleQuoted;
        } else if (c == '\'') {
          out += c;
          st = State::SingleQuoted;
        } else if (c == '\\') {
          st = State::Escape;
        } else if (c == '#') {
          st = State::LineComment;
        } else if (c == '/') {
          st = State::Slash;
        } else {
          out += c;
        }
        break;
      case State::Escape:
        out += '\\';
        out += c;
        st = State::Content;
        break;
      case State::DoubleQuoted:
        if (c == '"') {
          out += c;
          st = State::Content;
        } else if (c == '\\') {
          st = State::DoubleQuotedEscape;
        } else {
          out += c;
        }
        break;
      case State::DoubleQuotedEscape:
        // The pair is copied unchanged, and going back to the quoted state without testing c keeps
        // an escaped quote from closing the string.
        out += '\\';
        out += c;
        st = State::DoubleQuoted;
        break;
      case State::SingleQuoted:
        if (c == '\'') {
          out += c;
          st = State::Content;
        } else if (c == '\\') {
          st = State::SingleQuotedEscape;
        } else {
          out += c;
        }
        break;
      case State::SingleQuotedEscape:
        out += '\\';
        out += c;
        st = State::SingleQuoted;
        break;
      case State::LineComment:
        if (c == '\n') {
          out += c;
          st = State::Content;
        }
        break;
      case State::Slash:
        if (c == '*') {
          st = State::BlockComment;
        } else if (c == '/') {
          st = State::LineComment;
        } else {
          out += '/';
          out += c;
          st = State::Content;
        }
        break;
      case State::BlockComment:
        if (c == '*') {
          st = State::BlockCommentStar;
        } else if (c == '\n') {
          out += c;
        }
        break;
      case State::BlockCommentStar:
        if (c == '/') {
          st = State::Content;
        } else if (c == '\n') {
          out += c;
        } else if (c != '*') {
          st = State::BlockComment;
        }
        break;
    }
  }
  // A lone trailing backslash or slash is handed on, so the decoder reports it rather than the
  // filter silently eating it.
  if (st == State::Escape || st == State::DoubleQuotedEscape || st == State::SingleQuotedEscape) out += '\\';
  if (st == State::Slash) out += '/';
  return out;
}

}  // namespace tessik::conf::json
