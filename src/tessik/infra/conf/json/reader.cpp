// Recursive-descent JSON reader (RFC 8259) that records byte spans and member order.
#include "tessik/infra/conf/json/reader.h"

#include <cstdint>

namespace tessik::conf::json {
namespace {

// Reads one JSON value in a single forward pass. Read makes a Parser over the caller's text, run
// skips leading blanks and parseValue picks a routine by the first byte; arrays and objects call
// back into it for their contents with a greater depth. The routines share one cursor, pos_, and
// one error slot, err_: each leaves the cursor just past what it consumed, or at the byte it
// refused. Errors are recorded rather than thrown, so a caller has to test failed() before it goes
// on to the next part.
std::string quoteChar(unsigned char c) {
  static const char* hex = "0123456789abcdef";
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  // Other bytes show as two hex digits: 0x0a becomes '\x0a'. One byte of a UTF-8 sequence is shown
  // alone, not the whole character.
  return std::string("'\\x") + hex[c >> 4] + hex[c & 15] + "'";
}

// One Parser serves one reading: the cursor and the error slot are not reset, and s_ only views
// the text, which must outlive the run.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  ReadResult run() {
    ReadResult r;
    skipSpace();
    if (pos_ >= s_.size()) {
      fail("unexpected end of JSON input", true);
    } else {
      parseValue(r.value, 0);
    }
    if (err_) r.error = std::move(err_);
    return r;
  }

 private:
  bool failed() const { return err_.has_value(); }

  void fail(std::string message, bool atEnd = false) {
    // Later calls are ignored, so the error kept is the first.
    if (err_) return;
    if (atEnd) message = "unexpected end of JSON input";
    // The offending byte counts as read, hence the 1: a bad byte at index 3 gives offset 4. At the
    // end of the text there is no such byte, so the offset is the text's length.
    err_ = SyntaxError{std::move(message), atEnd ? s_.size() : pos_ + 1, atEnd};
  }

  void failChar(std::string_view context) {
    // Guards the s_[pos_] below, so callers may report a bad character without first checking for
    // the end.
    if (pos_ >= s_.size()) return fail("", true);
    fail("invalid character " + quoteChar(static_cast<unsigned char>(s_[pos_])) + " " + std::string(context));
  }

  void skipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }

  void parseValue(Value& v, int depth) {
    // Depth counts from 0 at the root, so a value inside 512 containers is still read and one
    // inside 513 is refused.
    if (depth > kMaxDepth) return fail("exceeded max depth");
    v.begin = pos_;
    if (pos_ >= s_.size()) return fail("", true);
    char c = s_[pos_];
    switch (c) {
      case '{':
        parseObject(v, depth);
        break;
      case '[':
        parseArray(v, depth);
        break;
      case '"':
        v.kind = Kind::String;
        parseString(v.text);
        break;
      case 't':
        v.kind = Kind::Bool;
        v.boolean = true;
        parseLiteral("true");
        break;
      case 'f':
        v.kind = Kind::Bool;
        parseLiteral("false");
        break;
      case 'n':
        v.kind = Kind::Null;
        parseLiteral("null");
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          v.kind = Kind::Number;
          parseNumber(v.text);
        } else {
          failChar("looking for beginning of value");
        }
    }
    v.end = pos_;
  }

  void parseLiteral(std::string_view word) {
    // The cursor moves with i, so a mismatch is reported at the exact byte: trux fails at the x.
    // What follows the word is left to the caller.
    for (std::size_t i = 0; i < word.size(); ++i, ++pos_) {
      if (pos_ >= s_.size()) return fail("", true);
      if (s_[pos_] != word[i]) {
        return failChar("in literal " + std::string(word) + " (expecting " +
                        quoteChar(static_cast<unsigned char>(word[i])) + ")");
      }
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  void parseNumber(std::string& out) {
    std::size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size()) return fail("", true);
    // A leading zero ends the integer part. In [012] the number is 0, and parseArray then refuses
    // the 1 as a byte after an element.
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (digit(s_[pos_])) {
      while (pos_ < s_.size() && digit(s_[pos_])) ++pos_;
    } else {
      return failChar("in numeric literal");
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (pos_ >= s_.size()) return fail("", true);
      if (!digit(s_[pos_])) return failChar("after decimal point in numeric literal");
      while (pos_ < s_.size() && digit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size()) return fail("", true);
      if (!digit(s_[pos_])) return failChar("in exponent of numeric literal");
      while (pos_ < s_.size() && digit(s_[pos_])) ++pos_;
    }
    // Keeping the source spelling leaves range and precision to whoever decodes the number; 1e2
    // stays 1e2.
    out.assign(s_.substr(start, pos_ - start));
  }

  static int hexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool readHex4(std::uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i, ++pos_) {
      if (pos_ >= s_.size()) {
        fail("", true);
        return false;
      }
      int h = hexVal(s_[pos_]);
      if (h < 0) {
        failChar("in \\u hexadecimal character escape");
        return false;
      }
      out = out * 16 + static_cast<std::uint32_t>(h);
    }
    return true;
  }

  // Writes one to four bytes by the size of cp: U+00E9 gives c3 a9. Surrogate halves must be
  // replaced beforehand, as parseString does.
  static void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xc0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xe0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }

  void parseString(std::string& out) {
    ++pos_;  // opening quote
    while (true) {
      if (pos_ >= s_.size()) return fail("", true);
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return;
      }
      if (c < 0x20) return failChar("in string literal");
      if (c != '\\') {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= s_.size()) return fail("", true);
      char e = s_[pos_];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          ++pos_;
          std::uint32_t cp;
          if (!readHex4(cp)) return;
          if (cp >= 0xd800 && cp < 0xdc00 && pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
            std::size_t save = pos_;
            pos_ += 2;
            std::uint32_t lo;
            if (!readHex4(lo)) return;
            if (lo >= 0xdc00 && lo < 0xe000) {
              // Each half carries ten bits. For d83d and de00 that is 10000 + (3d << 10) + 200 in
              // hex, or U+1F600.
              cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
            } else {
              pos_ = save;  // not a pair: the lone half becomes U+FFFD, the next escape stands alone
              cp = 0xfffd;
            }
          } else if (cp >= 0xd800 && cp < 0xe000) {
            cp = 0xfffd;
          }
          appendUtf8(out, cp);
          // Skips the ++pos_ below, because readHex4 has already moved past the digits.
          continue;
        }
        default:
          return failChar("in string escape code");
      }
      ++pos_;
    }
  }

  void parseArray(Value& v, int depth) {
    v.kind = Kind::Array;
    ++pos_;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return;
    }
    while (true) {
      skipSpace();
      // The element is built in place. The recursion grows only the element's own lists, so the
      // reference stays valid.
      v.items.emplace_back();
      parseValue(v.items.back(), depth + 1);
      if (failed()) return;
      skipSpace();
      if (pos_ >= s_.size()) return fail("", true);
      if (s_[pos_] == ',') {
        // After a comma a value must follow, so [1,] fails in parseValue at the bracket.
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return;
      }
      return failChar("after array element");
    }
  }

  void parseObject(Value& v, int depth) {
    v.kind = Kind::Object;
    ++pos_;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return;
    }
    while (true) {
      skipSpace();
      if (pos_ >= s_.size()) return fail("", true);
      // Also refuses a trailing comma, as in {"a":1,}, and keys without quotes.
      if (s_[pos_] != '"') return failChar("looking for beginning of object key string");
      std::string name;
      parseString(name);
      if (failed()) return;
      skipSpace();
      if (pos_ >= s_.size()) return fail("", true);
      if (s_[pos_] != ':') return failChar("after object key");
      ++pos_;
      skipSpace();
      // Repeated names are all kept in order; Value::Find decides which one counts.
      v.members.emplace_back(std::move(name), Value{});
      parseValue(v.members.back().second, depth + 1);
      if (failed()) return;
      skipSpace();
      if (pos_ >= s_.size()) return fail("", true);
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return;
      }
      return failChar("after object key:value pair");
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::optional<SyntaxError> err_;
};

}  // namespace

ReadResult Read(std::string_view text) { return Parser(text).run(); }

}  // namespace tessik::conf::json
