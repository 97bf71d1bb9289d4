#include "base/text.h"

#include <algorithm>

namespace tessary {

char32_t decodeUtf8(std::string_view s, std::size_t& i, bool* valid) {
  auto u = reinterpret_cast<const unsigned char*>(s.data()) + i;
  if (valid != nullptr) *valid = true;
  if (u[0] < 0x80) {
    ++i;
    return u[0];
  }
  int len = utf8Length(u, s.size() - i);
  if (len == 0) {
    if (valid != nullptr) *valid = false;
    ++i;
    return 0xFFFD;
  }
  static constexpr unsigned char lead[] = {0, 0, 0x1F, 0x0F, 0x07};
  char32_t c = u[0] & lead[len];
  for (int k = 1; k < len; ++k) c = (c << 6) | (u[k] & 0x3F);
  i += static_cast<std::size_t>(len);
  return c;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void appendUtf16(std::string_view s, std::u16string& out) {
  out.reserve(out.size() + s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = decodeUtf8(s, i);
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
}

Expected<std::u16string> toUtf16(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return fail(ErrInvalidArgument);
  std::u16string out;
  appendUtf16(s, out);
  return out;
}

std::string toUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    appendUtf8(out, c);
  }
  return out;
}

namespace {

bool needsEscape(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029; }

// Appends c in its printable form; the number of characters appended.
std::size_t appendPrintable(std::string& out, char32_t c) {
  switch (c) {
    case U'\n':
      out += "\\n";
      return 2;
    case U'\r':
      out += "\\r";
      return 2;
    case U'\t':
      out += "\\t";
      return 2;
    default:
      break;
  }
  if (needsEscape(c)) {
    static constexpr char digits[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(c >> shift) & 0xF];
    return 6;
  }
  appendUtf8(out, c);
  return 1;
}

}  // namespace

std::string printable(std::string_view s, std::size_t maxChars) {
  std::string out;
  if (maxChars == 0) return out;
  out.reserve(std::min(s.size(), maxChars));
  std::size_t chars = 0;
  // How much of out stays when the text is cut: all of it while an
  // ellipsis still fits after it.
  std::size_t keep = 0;
  for (std::size_t i = 0; i < s.size();) {
    chars += appendPrintable(out, decodeUtf8(s, i));
    if (chars > maxChars) {
      out.resize(keep);
      out += "\u2026";
      return out;
    }
    if (chars < maxChars) keep = out.size();
  }
  return out;
}

std::string printable(std::string_view s) {
  // Most texts are plain ASCII and stand as they are.
  bool plain = std::all_of(s.begin(), s.end(), [](char ch) { return ch >= 0x20 && ch < 0x7F; });
  if (plain) return std::string(s);
  return printable(s, std::string_view::npos);
}

#ifdef _WIN32
Expected<std::wstring> toWide(std::string_view s) {
  auto u = toUtf16(s);
  if (!u) return fail(u.error());
  return std::wstring(u->begin(), u->end());
}

std::string fromWide(std::wstring_view s) {
  return toUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(s.data()), s.size()));
}
#endif

namespace {

// Writes v/10^prec with its fraction, trailing zeros dropped.
std::string fracText(std::uint64_t v, int prec) {
  std::string frac;
  bool nonzero = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    nonzero = nonzero || digit != 0;
    if (nonzero) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (!frac.empty()) out += "." + frac;
  return out;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating INT64_MIN overflows; the unsigned form holds its magnitude.
  std::uint64_t u = neg ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      out = fracText(u, 3) + "\u00b5s";
    } else {
      out = fracText(u, 6) + "ms";
    }
  } else {
    std::uint64_t secs = u / 1'000'000'000ULL;
    std::uint64_t nanos = u % 1'000'000'000ULL;
    std::string s = fracText(secs % 60 * 1'000'000'000ULL + nanos, 9) + "s";
    std::uint64_t mins = secs / 60;
    if (mins > 0) {
      s = std::to_string(mins % 60) + "m" + s;
      if (mins / 60 > 0) s = std::to_string(mins / 60) + "h" + s;
    }
    out = s;
  }
  return neg ? "-" + out : out;
}

std::chrono::nanoseconds roundDuration(std::chrono::nanoseconds d, std::chrono::nanoseconds unit) {
  std::int64_t n = d.count(), u = unit.count();
  std::int64_t r = n % u;
  if (r < 0) r = -r;
  std::int64_t down = n - (n < 0 ? -r : r);
  if (r < u - r) return std::chrono::nanoseconds(down);
  return std::chrono::nanoseconds(n < 0 ? down - u : down + u);
}

std::string hexLower(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

}  // namespace tessary
