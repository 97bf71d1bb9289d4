// Writing JSON text: the Writer's numbers, escaped strings and raw values,
// and the writing half of the type dispatch.
#include <charconv>

#include "base/text.h"
#include "protocol/json.h"
#include "protocol/json_scan.h"

namespace tessary::protocol::json {

using namespace scan;

void Writer::integer(std::int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
}

void Writer::unsignedInteger(std::uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
}

void Writer::string(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  const char* b = s.data();
  const auto* u = reinterpret_cast<const unsigned char*>(b);
  const std::size_t n = s.size();
  out_.reserve(out_.size() + n + 2);
  out_ += '"';
  std::size_t i = 0, run = 0;
  while (i < n) {
    while (i + 8 <= n) {
      std::uint64_t x = load64(b + i);
      if (stringStop(x) || (x & kHighs) != 0 || (byteIs(x, '<') | byteIs(x, '>') | byteIs(x, '&')) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    unsigned char c = u[i];
    if (c >= 0x80) {
      int len = utf8Length(u + i, n - i);
      if (len == 3 && c == 0xE2 && u[i + 1] == 0x80 && (u[i + 2] == 0xA8 || u[i + 2] == 0xA9)) {
        out_.append(b + run, i - run);
        out_ += u[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
        run = i += 3;
      } else if (len == 0) {
        out_.append(b + run, i - run);
        out_ += "\\ufffd";
        run = ++i;
      } else {
        i += static_cast<std::size_t>(len);
      }
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    out_.append(b + run, i - run);
    switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\r':
        out_ += "\\r";
        break;
      case '\t':
        out_ += "\\t";
        break;
      case '\b':
        out_ += "\\b";
        break;
      case '\f':
        out_ += "\\f";
        break;
      default:
        out_ += "\\u00";
        out_ += hex[c >> 4];
        out_ += hex[c & 15];
    }
    run = ++i;
  }
  out_.append(b + run, n - run);
  out_ += '"';
}

void Writer::raw(std::string_view text) {
  if (text.empty()) {
    null();
    return;
  }
  Reader r(text);
  if (!r.skipValue() || !r.finish()) {
    fail(tessary::Error::wrap("invalid raw JSON value", r.error()));
    return;
  }
  // Valid, so only whitespace outside strings has to go.
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    char c = text[i];
    if (isWs(c)) {
      ++i;
      continue;
    }
    if (c != '"') {
      std::size_t j = i + 1;
      while (j < n && !isWs(text[j]) && text[j] != '"') ++j;
      out_.append(text.data() + i, j - i);
      i = j;
      continue;
    }
    std::size_t j = i + 1;
    for (;;) {
      while (j + 8 <= n && (byteIs(load64(text.data() + j), '"') | byteIs(load64(text.data() + j), '\\')) == 0) j += 8;
      if (text[j] == '\\') {
        j += 2;
      } else if (text[j] == '"') {
        ++j;
        break;
      } else {
        ++j;
      }
    }
    out_.append(text.data() + i, j - i);
    i = j;
  }
}

namespace detail {

void writeValue(Writer& w, std::string_view v) { w.string(v); }
void writeValue(Writer& w, const std::string& v) { w.string(v); }
void writeValue(Writer& w, const char* v) { w.string(v); }
void writeValue(Writer& w, const TextRef& v) { w.string(v.view()); }
void writeValue(Writer& w, bool v) { w.boolean(v); }
void writeValue(Writer& w, const Raw& v) { w.raw(v.text()); }

void writeValue(Writer& w, const Value& v) {
  if (const bool* b = v.asBool()) {
    w.boolean(*b);
  } else if (const std::int64_t* i = v.asInt()) {
    w.integer(*i);
  } else if (const std::string* s = v.asString()) {
    w.string(*s);
  } else if (const Raw* r = v.asRaw()) {
    w.raw(r->text());
  } else {
    w.null();
  }
}

}  // namespace detail

}  // namespace tessary::protocol::json
