// Text helpers shared by every module: UTF-8/UTF-16 conversion for Windows
// calls, text fit to stand on one line, duration text for log lines, and
// hexadecimal encoding.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tessary {

// UTF-8 to UTF-16 for a Windows call. A text holding a NUL cannot reach the
// call intact, so it fails with ErrInvalidArgument; invalid UTF-8 becomes
// U+FFFD per bad byte.
Expected<std::u16string> toUtf16(std::string_view s);
// Appends s as UTF-16, NULs included; invalid UTF-8 becomes U+FFFD.
void appendUtf16(std::string_view s, std::u16string& out);
// UTF-16 from Windows to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string toUtf8(std::u16string_view s);

// Length (2..4) of the valid UTF-8 sequence starting at p[0] >= 0x80, or 0
// when that byte starts none: overlong forms, surrogates and values above
// U+10FFFF are invalid, and then only this one byte is bad. Inline: the
// JSON reader calls it for every non-ASCII character.
inline int utf8Length(const unsigned char* p, std::size_t n) {
  unsigned char c = p[0];
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < n && p[k] >= lo && p[k] <= hi;
  };
  if (c < 0xC2) return 0;
  if (c < 0xE0) return cont(1) ? 2 : 0;
  if (c < 0xF0) {
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c < 0xF5) {
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// The code point of the UTF-8 sequence at s[i], moving i past it; an
// invalid byte gives U+FFFD and moves i by one. Sets *valid when given.
char32_t decodeUtf8(std::string_view s, std::size_t& i, bool* valid = nullptr);

// Appends the UTF-8 form of one code point (at most U+10FFFF).
void appendUtf8(std::string& out, char32_t c);

// s as it may stand on one line of a log or of a menu, whoever wrote it.
// Every character that would end, split or hide in a line is written as
// an escape: \n, \r and \t for line feed, carriage return and tab, and \u
// with four lower-case hexadecimal digits for the other C0 controls, DEL,
// the C1 controls U+0080..U+009F and the line and paragraph separators
// U+2028 and U+2029 (\u0000, \u001b, \u007f, \u0085, \u2028). A byte that
// is not valid UTF-8 becomes U+FFFD. A backslash stays as it is, so that
// Windows paths read as themselves: the form is for reading, not for
// decoding back.
std::string printable(std::string_view s);
// printable(s) cut to at most maxChars characters (code points, an escape
// counting as the characters it is written with), the last of them "…"
// when something was cut. A cut never splits a character or an escape.
std::string printable(std::string_view s, std::size_t maxChars);

#ifdef _WIN32
Expected<std::wstring> toWide(std::string_view s);
std::string fromWide(std::wstring_view s);
#endif

// 0s, 250ms, 1.5ms, 1s, 1m0s, 2m3.5s, 1h0m0.25s; sub-millisecond values in
// µs or ns; negative values with a leading minus.
std::string formatDuration(std::chrono::nanoseconds d);

// d rounded to a whole number of units (a positive unit), halves away from
// zero: 7.5 s to seconds is 8 s, -7.5 s is -8 s.
std::chrono::nanoseconds roundDuration(std::chrono::nanoseconds d, std::chrono::nanoseconds unit);

// Lower-case hexadecimal, two digits per byte, high half first.
std::string hexLower(std::span<const std::uint8_t> bytes);

}  // namespace tessary
