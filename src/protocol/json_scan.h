// Scanning JSON text many bytes at a time, shared by the reader and the
// writer: a print request carries megabytes of base64 in one string, and
// only a few byte values ever need a closer look. Internal to the protocol
// module.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define TESSARY_JSON_SSE2 1
#endif

namespace tessary::protocol::json::scan {

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

inline std::uint64_t load64(const char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  return x;
}
// Non-zero when some byte of x is zero (exact for "some", not for which).
inline std::uint64_t zeroByte(std::uint64_t x) { return (x - kOnes) & ~x & kHighs; }
// Non-zero when some byte of x is below n (n <= 128).
inline std::uint64_t byteBelow(std::uint64_t x, unsigned n) { return (x - kOnes * n) & ~x & kHighs; }
inline std::uint64_t byteIs(std::uint64_t x, unsigned char c) { return zeroByte(x ^ (kOnes * c)); }

// A quote, a backslash or a control character: the bytes that end or
// interrupt a plain run inside a JSON string.
inline bool stringStop(std::uint64_t x) { return (byteIs(x, '"') | byteIs(x, '\\') | byteBelow(x, 0x20)) != 0; }

// The first byte at or after i that is a quote, a backslash or a control
// character, or (with `high`) any byte from 0x80 up; n when there is none.
inline std::size_t findStop(const char* b, std::size_t i, std::size_t n, bool high) {
#ifdef TESSARY_JSON_SSE2
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), ctl = _mm_set1_epi8(0x1F);
  while (i + 16 <= n) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                               _mm_cmpeq_epi8(_mm_max_epu8(x, ctl), ctl));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (high) mask |= static_cast<unsigned>(_mm_movemask_epi8(x));
    if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
    i += 16;
  }
#endif
  while (i + 8 <= n) {
    std::uint64_t x = load64(b + i);
    if (stringStop(x) || (high && (x & kHighs) != 0)) break;
    i += 8;
  }
  for (; i < n; ++i) {
    auto c = static_cast<unsigned char>(b[i]);
    if (c == '"' || c == '\\' || c < 0x20 || (high && c >= 0x80)) return i;
  }
  return n;
}

inline bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace tessary::protocol::json::scan
