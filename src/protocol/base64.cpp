#include "protocol/base64.h"

#include <array>
#include <bit>
#include <cstring>

namespace tessary::protocol {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kNotData = 0xFF;
// Set in a quantum's combined value when one of its four characters is not
// an alphabet character; the 24 data bits sit below it.
constexpr std::uint32_t kBad = 0x01000000;

struct Tables {
  std::array<std::uint8_t, 256> value{};
  // The value of a character already shifted into place for positions 0..3
  // of a quantum, so one OR of four lookups gives the 24 bits.
  std::array<std::array<std::uint32_t, 256>, 4> shifted{};
};

constexpr Tables makeTables() {
  Tables t;
  for (auto& v : t.value) v = kNotData;
  for (auto& s : t.shifted) {
    for (auto& v : s) v = kBad;
  }
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    auto c = static_cast<unsigned char>(kAlphabet[i]);
    auto v = static_cast<std::uint32_t>(i);
    t.value[c] = static_cast<std::uint8_t>(i);
    t.shifted[0][c] = v << 18;
    t.shifted[1][c] = v << 12;
    t.shifted[2][c] = v << 6;
    t.shifted[3][c] = v;
  }
  return t;
}

constexpr Tables kTables = makeTables();

tessary::Error illegal(std::size_t at) {
  return tessary::Error::make("illegal base64 data at input byte " + std::to_string(at));
}

inline bool lineBreak(unsigned char c) { return c == '\n' || c == '\r'; }

inline std::uint32_t quantum(const unsigned char* p) {
  return kTables.shifted[0][p[0]] | kTables.shifted[1][p[1]] | kTables.shifted[2][p[2]] | kTables.shifted[3][p[3]];
}

// The quantum in bytes k..k+3 of a little-endian word of eight characters.
inline std::uint32_t quantumIn(std::uint64_t w, int k) {
  const auto& t = kTables.shifted;
  const int b = 8 * k;
  return t[0][(w >> b) & 0xFF] | t[1][(w >> (b + 8)) & 0xFF] | t[2][(w >> (b + 16)) & 0xFF] |
         t[3][(w >> (b + 24)) & 0xFF];
}

inline void put3(std::uint8_t* out, std::uint32_t v) {
  out[0] = static_cast<std::uint8_t>(v >> 16);
  out[1] = static_cast<std::uint8_t>(v >> 8);
  out[2] = static_cast<std::uint8_t>(v);
}

// One quantum the careful way, from s[si]: line breaks skipped, padding and
// the end of the input checked. Advances si, adds the bytes to n.
tessary::Error slowQuantum(const unsigned char* s, std::size_t len, std::size_t& si, std::uint8_t* out,
                           std::size_t& n) {
  std::uint8_t d[4] = {0, 0, 0, 0};
  std::size_t have = 0;  // data characters in this quantum
  tessary::Error trailing;
  while (have < 4) {
    if (si == len) {
      if (have == 0) return {};
      // Missing characters or padding: the fault is placed `have` bytes
      // back from the end, as the common implementations do.
      return illegal(si - have);
    }
    unsigned char c = s[si++];
    if (kTables.value[c] != kNotData) {
      d[have++] = kTables.value[c];
      continue;
    }
    if (lineBreak(c)) continue;
    if (c != '=') return illegal(si - 1);
    // Padding ends the input.
    if (have < 2) return illegal(si - 1);
    if (have == 2) {
      while (si < len && lineBreak(s[si])) ++si;
      if (si == len) return illegal(len);
      if (s[si] != '=') return illegal(si - 1);
      ++si;
    }
    while (si < len && lineBreak(s[si])) ++si;
    if (si < len) trailing = illegal(si);
    break;
  }
  std::uint32_t v = (std::uint32_t{d[0]} << 18) | (std::uint32_t{d[1]} << 12) | (std::uint32_t{d[2]} << 6) | d[3];
  std::uint8_t bytes[3] = {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
                           static_cast<std::uint8_t>(v)};
  std::size_t count = have - 1;  // 4 characters give 3 bytes, 3 give 2, 2 give 1
  for (std::size_t k = 0; k < count; ++k) out[n + k] = bytes[k];
  n += count;
  if (trailing) return trailing;
  // Padding ends the data: anything left was reported as trailing above.
  if (have < 4) si = len;
  return {};
}

}  // namespace

Expected<std::size_t> decodeBase64(std::string_view text, std::uint8_t* out) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t len = text.size();
  std::size_t si = 0, n = 0;
  while (si < len) {
    // Fast path: four quanta of plain alphabet characters at a time, read
    // as two words to save loads.
    while (si + 16 <= len) {
      std::uint32_t a, b, c, d;
      if constexpr (std::endian::native == std::endian::little) {
        std::uint64_t w0, w1;
        std::memcpy(&w0, s + si, 8);
        std::memcpy(&w1, s + si + 8, 8);
        a = quantumIn(w0, 0), b = quantumIn(w0, 4), c = quantumIn(w1, 0), d = quantumIn(w1, 4);
      } else {
        a = quantum(s + si), b = quantum(s + si + 4), c = quantum(s + si + 8), d = quantum(s + si + 12);
      }
      if (((a | b | c | d) & kBad) != 0) break;
      put3(out + n, a);
      put3(out + n + 3, b);
      put3(out + n + 6, c);
      put3(out + n + 9, d);
      si += 16;
      n += 12;
    }
    if (si + 4 <= len) {
      std::uint32_t q = quantum(s + si);
      if ((q & kBad) == 0) {
        put3(out + n, q);
        si += 4;
        n += 3;
        continue;
      }
    }
    if (auto e = slowQuantum(s, len, si, out, n)) return fail(std::move(e));
  }
  return n;
}

Expected<std::string> decodeBase64(std::string_view text) {
  std::string out;
  tessary::Error err;
  out.resize_and_overwrite(base64MaxDecodedSize(text.size()), [&](char* p, std::size_t) -> std::size_t {
    auto n = decodeBase64(text, reinterpret_cast<std::uint8_t*>(p));
    if (!n) {
      err = n.error();
      return 0;
    }
    return *n;
  });
  if (err) return fail(std::move(err));
  return out;
}

}  // namespace tessary::protocol
