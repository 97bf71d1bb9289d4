// Reading JSON text: the Reader's tokens, strings, numbers and skipping,
// key matching, and the reading half of the type dispatch.
#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/text.h"
#include "protocol/json.h"
#include "protocol/json_scan.h"

namespace tessary::protocol::json {

using namespace scan;

namespace {

inline int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string quoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7F) return std::string("'") + c + "'";
  static constexpr char hex[] = "0123456789abcdef";
  auto u = static_cast<unsigned char>(c);
  return std::string("'\\x") + hex[u >> 4] + hex[u & 15] + "'";
}

// Four hexadecimal digits at s[i..i+4) as a code unit, or -1.
int hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    int d = hexDigit(s[i + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

bool Reader::syntax(std::string_view context) {
  if (pos_ >= s_.size()) return unexpectedEnd();
  if (!err_) err_ = tessary::Error::make("invalid character " + quoteChar(s_[pos_]) + " " + std::string(context));
  return false;
}

bool Reader::unexpectedEnd() {
  if (!err_) err_ = tessary::Error::make("unexpected end of JSON input");
  return false;
}

bool Reader::typeError(std::string_view got, std::string_view want) {
  if (err_) return false;
  std::string text = "cannot decode ";
  text += got;
  if (field_.empty()) {
    text += " into value of type ";
  } else {
    text += " into \"";
    text += field_;
    text += "\" of type ";
  }
  text += want;
  err_ = tessary::Error::make(std::move(text));
  return false;
}

void Reader::skipWs() {
  while (pos_ < s_.size() && isWs(s_[pos_])) ++pos_;
}

Reader::Token Reader::peek() {
  if (err_) return Token::Invalid;
  skipWs();
  if (pos_ >= s_.size()) return Token::End;
  switch (s_[pos_]) {
    case 'n':
      return Token::Null;
    case 't':
      return Token::True;
    case 'f':
      return Token::False;
    case '"':
      return Token::String;
    case '[':
      return Token::Array;
    case '{':
      return Token::Object;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return Token::Number;
    default:
      return Token::Invalid;
  }
}

bool Reader::mismatch(std::string_view want) {
  switch (peek()) {
    case Token::End:
      return unexpectedEnd();
    case Token::Invalid:
      return syntax("looking for beginning of value");
    case Token::Null:
      return typeError("null", want);
    case Token::True:
    case Token::False:
      return typeError("bool", want);
    case Token::Number: {
      std::string_view tok;
      bool integer = false;
      if (!readNumber(tok, integer)) return false;
      return numberMismatch(tok, want);
    }
    case Token::String:
      return typeError("string", want);
    case Token::Array:
      return typeError("array", want);
    case Token::Object:
      return typeError("object", want);
  }
  return false;
}

bool Reader::numberMismatch(std::string_view token, std::string_view want) {
  return typeError("number " + std::string(token), want);
}

bool Reader::literal(std::string_view word) {
  for (std::size_t k = 0; k < word.size(); ++k, ++pos_) {
    if (pos_ >= s_.size()) return unexpectedEnd();
    if (s_[pos_] != word[k]) {
      return syntax("in literal " + std::string(word) + " (expecting " + quoteChar(word[k]) + ")");
    }
  }
  return true;
}

bool Reader::readNull() {
  if (peek() != Token::Null) return mismatch("null");
  return literal("null");
}

bool Reader::readBool(bool& out) {
  switch (peek()) {
    case Token::True:
      out = true;
      return literal("true");
    case Token::False:
      out = false;
      return literal("false");
    case Token::Null:
      out = false;
      return literal("null");
    default:
      return mismatch("bool");
  }
}

bool Reader::scanNumber(bool& integer) {
  integer = true;
  auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
  if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
  if (pos_ >= s_.size()) return unexpectedEnd();
  if (s_[pos_] == '0') {
    ++pos_;
  } else if (digit()) {
    while (digit()) ++pos_;
  } else {
    return syntax("in numeric literal");
  }
  if (pos_ < s_.size() && s_[pos_] == '.') {
    integer = false;
    ++pos_;
    if (!digit()) return syntax("after decimal point in numeric literal");
    while (digit()) ++pos_;
  }
  if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    integer = false;
    ++pos_;
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
    if (!digit()) return syntax("in exponent of numeric literal");
    while (digit()) ++pos_;
  }
  return true;
}

bool Reader::readNumber(std::string_view& token, bool& integer) {
  if (peek() != Token::Number) return mismatch("number");
  std::size_t start = pos_;
  if (!scanNumber(integer)) return false;
  token = s_.substr(start, pos_ - start);
  return true;
}

// The four hexadecimal digits after the \u at s_[i]; the error names the
// first one that is missing or wrong.
bool Reader::checkUnicodeEscape(std::size_t i) {
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    if (k >= s_.size()) {
      pos_ = s_.size();
      return unexpectedEnd();
    }
    if (hexDigit(s_[k]) < 0) {
      pos_ = k;
      return syntax("in \\u hexadecimal character escape");
    }
  }
  return true;
}

bool Reader::scanString() {
  const char* b = s_.data();
  const std::size_t n = s_.size();
  std::size_t i = pos_ + 1;
  for (;;) {
    i = findStop(b, i, n, false);
    if (i >= n) {
      pos_ = n;
      return unexpectedEnd();
    }
    char c = b[i];
    if (c == '"') {
      pos_ = i + 1;
      return true;
    }
    if (c == '\\') {
      if (i + 1 >= n) {
        pos_ = n;
        return unexpectedEnd();
      }
      char e = b[i + 1];
      if (e == 'u') {
        if (!checkUnicodeEscape(i)) return false;
        i += 6;
      } else if (std::strchr("\"\\/bfnrt", e) != nullptr && e != '\0') {
        i += 2;
      } else {
        pos_ = i + 1;
        return syntax("in string escape code");
      }
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x20) {
      pos_ = i;
      return syntax("in string literal");
    }
    ++i;
  }
}

// At b[i] == '\\': appends the escaped character and moves i past it.
bool Reader::decodeEscape(std::size_t& i, std::string& out) {
  const std::size_t n = s_.size();
  if (i + 1 >= n) {
    pos_ = n;
    return unexpectedEnd();
  }
  char e = s_[i + 1];
  char plain = 0;
  switch (e) {
    case '"':
    case '\\':
    case '/':
      plain = e;
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u':
      break;
    default:
      pos_ = i + 1;
      return syntax("in string escape code");
  }
  if (e != 'u') {
    out += plain;
    i += 2;
    return true;
  }
  int r = hex4(s_, i + 2);
  if (r < 0 && !checkUnicodeEscape(i)) return false;
  i += 6;
  if (r >= 0xD800 && r <= 0xDFFF) {
    // A high surrogate followed by an escaped low one makes one character;
    // anything else is a lone surrogate, replaced, and whatever follows is
    // read on its own.
    int r2 = (i + 1 < n && s_[i] == '\\' && s_[i + 1] == 'u') ? hex4(s_, i + 2) : -1;
    if (r < 0xDC00 && r2 >= 0xDC00 && r2 <= 0xDFFF) {
      appendUtf8(out, 0x10000 + ((static_cast<char32_t>(r) - 0xD800) << 10) + (static_cast<char32_t>(r2) - 0xDC00));
      i += 6;
    } else {
      out += kReplacement;
    }
    return true;
  }
  appendUtf8(out, static_cast<char32_t>(r));
  return true;
}

// Decodes the string at pos_. With `view`, a string that needs no change
// is given as a view into the text and `out` is left alone; otherwise the
// decoded form is put in `out` (and `view`, when given, refers to it).
bool Reader::decodeString(std::string& out, std::string_view* view, bool* copied) {
  if (copied != nullptr) *copied = false;
  const char* b = s_.data();
  const auto* u = reinterpret_cast<const unsigned char*>(b);
  const std::size_t n = s_.size();
  const std::size_t start = pos_ + 1;
  std::size_t i = start;
  // Plain part: nothing to change so far.
  for (;;) {
    i = findStop(b, i, n, true);
    if (i >= n) {
      pos_ = n;
      return unexpectedEnd();
    }
    unsigned char c = u[i];
    if (c == '"') {
      if (view != nullptr) {
        *view = s_.substr(start, i - start);
      } else {
        out.assign(b + start, i - start);
      }
      pos_ = i + 1;
      return true;
    }
    if (c == '\\') break;
    if (c < 0x20) {
      pos_ = i;
      return syntax("in string literal");
    }
    if (c >= 0x80) {
      int len = utf8Length(u + i, n - i);
      if (len == 0) break;
      i += static_cast<std::size_t>(len);
      continue;
    }
    ++i;
  }
  // Changed part: copy runs, decode escapes, replace bad bytes.
  if (copied != nullptr) *copied = true;
  out.assign(b + start, i - start);
  std::size_t run = i;
  for (;;) {
    i = findStop(b, i, n, true);
    if (i >= n) {
      pos_ = n;
      return unexpectedEnd();
    }
    unsigned char c = u[i];
    if (c == '"') {
      out.append(b + run, i - run);
      pos_ = i + 1;
      if (view != nullptr) *view = out;
      return true;
    }
    if (c == '\\') {
      out.append(b + run, i - run);
      if (!decodeEscape(i, out)) return false;
      run = i;
      continue;
    }
    if (c < 0x20) {
      pos_ = i;
      return syntax("in string literal");
    }
    if (c >= 0x80) {
      int len = utf8Length(u + i, n - i);
      if (len == 0) {
        out.append(b + run, i - run);
        out += kReplacement;
        run = ++i;
      } else {
        i += static_cast<std::size_t>(len);
      }
      continue;
    }
    ++i;
  }
}

bool Reader::readString(std::string& out) {
  switch (peek()) {
    case Token::String:
      return decodeString(out, nullptr, nullptr);
    case Token::Null:
      out.clear();
      return literal("null");
    default:
      return mismatch("string");
  }
}

bool Reader::readText(TextRef& out) {
  switch (peek()) {
    case Token::String: {
      std::string own;
      std::string_view v;
      bool copied = false;
      if (!decodeString(own, &v, &copied)) return false;
      if (copied) {
        out.own(std::move(own));
      } else {
        out.refer(v);
      }
      return true;
    }
    case Token::Null:
      out.refer({});
      return literal("null");
    default:
      return mismatch("string");
  }
}

bool Reader::memberKey(std::string_view& key) {
  skipWs();
  if (pos_ >= s_.size()) return unexpectedEnd();
  if (s_[pos_] != '"') return syntax("looking for beginning of object key string");
  if (!decodeString(key_, &key, nullptr)) return false;
  skipWs();
  if (pos_ >= s_.size()) return unexpectedEnd();
  if (s_[pos_] != ':') return syntax("after object key");
  ++pos_;
  return true;
}

bool Reader::beginObject() {
  if (peek() != Token::Object) return mismatch("object");
  ++pos_;
  return true;
}

Reader::Step Reader::nextMember(bool& first, std::string_view& key) {
  if (err_) return Step::Error;
  skipWs();
  if (pos_ >= s_.size()) return unexpectedEnd(), Step::Error;
  if (first) {
    first = false;
    if (s_[pos_] == '}') {
      ++pos_;
      return Step::End;
    }
  } else if (s_[pos_] == '}') {
    ++pos_;
    return Step::End;
  } else if (s_[pos_] == ',') {
    ++pos_;
  } else {
    syntax("after object key:value pair");
    return Step::Error;
  }
  return memberKey(key) ? Step::Item : Step::Error;
}

bool Reader::beginArray() {
  if (peek() != Token::Array) return mismatch("array");
  ++pos_;
  return true;
}

Reader::Step Reader::nextElement(bool& first) {
  if (err_) return Step::Error;
  skipWs();
  if (pos_ >= s_.size()) return unexpectedEnd(), Step::Error;
  if (first) {
    first = false;
    if (s_[pos_] == ']') {
      ++pos_;
      return Step::End;
    }
    return Step::Item;
  }
  if (s_[pos_] == ']') {
    ++pos_;
    return Step::End;
  }
  if (s_[pos_] == ',') {
    ++pos_;
    return Step::Item;
  }
  syntax("after array element");
  return Step::Error;
}

bool Reader::finish() {
  if (err_) return false;
  skipWs();
  if (pos_ < s_.size()) return syntax("after top-level value");
  return true;
}

// Skips one value without recursion: nesting depth is limited only by the
// text, and one bit per open container records whether it is an object.
bool Reader::skipValue() {
  std::vector<std::uint64_t> deep;  // bits beyond the first 64 levels
  std::uint64_t shallow = 0;
  std::size_t depth = 0;
  auto push = [&](bool object) {
    std::size_t word = depth / 64, bit = depth % 64;
    std::uint64_t& w = word == 0 ? shallow : (deep.resize(std::max(deep.size(), word)), deep[word - 1]);
    w = object ? (w | (1ull << bit)) : (w & ~(1ull << bit));
    ++depth;
  };
  auto topIsObject = [&] {
    std::size_t d = depth - 1, word = d / 64, bit = d % 64;
    std::uint64_t w = word == 0 ? shallow : deep[word - 1];
    return ((w >> bit) & 1) != 0;
  };
  for (;;) {
    // A value starts here.
    switch (peek()) {
      case Token::End:
        return unexpectedEnd();
      case Token::Invalid:
        return syntax("looking for beginning of value");
      case Token::Null:
        if (!literal("null")) return false;
        break;
      case Token::True:
        if (!literal("true")) return false;
        break;
      case Token::False:
        if (!literal("false")) return false;
        break;
      case Token::Number: {
        bool integer = false;
        if (!scanNumber(integer)) return false;
        break;
      }
      case Token::String:
        if (!scanString()) return false;
        break;
      case Token::Array:
        ++pos_;
        skipWs();
        if (pos_ < s_.size() && s_[pos_] == ']') {
          ++pos_;
          break;
        }
        push(false);
        continue;
      case Token::Object: {
        ++pos_;
        skipWs();
        if (pos_ < s_.size() && s_[pos_] == '}') {
          ++pos_;
          break;
        }
        push(true);
        skipWs();
        if (pos_ >= s_.size()) return unexpectedEnd();
        if (s_[pos_] != '"') return syntax("looking for beginning of object key string");
        if (!scanString()) return false;
        skipWs();
        if (pos_ >= s_.size()) return unexpectedEnd();
        if (s_[pos_] != ':') return syntax("after object key");
        ++pos_;
        continue;
      }
    }
    // A value ended: close containers until one expects another item.
    for (;;) {
      if (depth == 0) return true;
      skipWs();
      if (pos_ >= s_.size()) return unexpectedEnd();
      char c = s_[pos_];
      if (topIsObject()) {
        if (c == '}') {
          ++pos_;
          --depth;
          continue;
        }
        if (c != ',') return syntax("after object key:value pair");
        ++pos_;
        skipWs();
        if (pos_ >= s_.size()) return unexpectedEnd();
        if (s_[pos_] != '"') return syntax("looking for beginning of object key string");
        if (!scanString()) return false;
        skipWs();
        if (pos_ >= s_.size()) return unexpectedEnd();
        if (s_[pos_] != ':') return syntax("after object key");
        ++pos_;
        break;
      }
      if (c == ']') {
        ++pos_;
        --depth;
        continue;
      }
      if (c != ',') return syntax("after array element");
      ++pos_;
      break;
    }
  }
}

bool Reader::readRaw(std::string_view& out) {
  skipWs();
  std::size_t start = pos_;
  if (!skipValue()) return false;
  out = s_.substr(start, pos_ - start);
  return true;
}

bool keyMatches(std::string_view got, std::string_view want) {
  auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; };
  std::size_t i = 0, j = 0;
  while (i < got.size() && j < want.size()) {
    auto c = static_cast<unsigned char>(got[i]);
    unsigned char w = lower(static_cast<unsigned char>(want[j]));
    if (c < 0x80) {
      if (lower(c) != w) return false;
      ++i;
    } else if (w == 'k' && got.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else if (w == 's' && got.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else {
      return false;
    }
    ++j;
  }
  return i == got.size() && j == want.size();
}

namespace detail {


bool readValue(Reader& r, std::string& v) { return r.readString(v); }
bool readValue(Reader& r, TextRef& v) { return r.readText(v); }
bool readValue(Reader& r, bool& v) { return r.readBool(v); }

bool readValue(Reader& r, Raw& v) {
  std::string_view text;
  if (!r.readRaw(text)) return false;
  v = Raw(std::string(text));
  return true;
}

bool readValue(Reader& r, RawRef& v) {
  std::string_view text;
  if (!r.readRaw(text)) return false;
  v = RawRef(text);
  return true;
}

bool readValue(Reader& r, Value& v) {
  switch (r.peek()) {
    case Reader::Token::Null:
      v = Value();
      return r.readNull();
    case Reader::Token::True:
    case Reader::Token::False: {
      bool b = false;
      if (!r.readBool(b)) return false;
      v = Value(b);
      return true;
    }
    case Reader::Token::String: {
      std::string s;
      if (!r.readString(s)) return false;
      v = Value(std::move(s));
      return true;
    }
    case Reader::Token::Number: {
      std::string_view tok;
      bool integer = false;
      if (!r.readNumber(tok, integer)) return false;
      std::int64_t i = 0;
      auto [end, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), i);
      if (integer && ec == std::errc() && end == tok.data() + tok.size()) {
        v = Value(i);
      } else {
        v = Value(Raw(std::string(tok)));
      }
      return true;
    }
    default: {
      std::string_view text;
      if (!r.readRaw(text)) return false;
      v = Value(Raw(std::string(text)));
      return true;
    }
  }
}

}  // namespace detail

}  // namespace tessary::protocol::json
