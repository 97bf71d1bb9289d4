// An independent PNG reader for checking the encoder: chunk framing and
// CRCs checked with a CRC-32 of its own, the image data inflated by zlib,
// and all five row filters undone here. Only what the icon needs: 8-bit
// RGBA without interlacing.
#pragma once

#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tray/icon.h"

namespace tessary::testing {

struct DecodedPNG {
  std::uint32_t width = 0, height = 0;
  int depth = 0, colourType = 0, interlace = 0;
  std::vector<tray::Color> pixels;
  std::vector<std::string> chunks;  // chunk types in order
  tray::Color at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)]; }
};

inline std::uint32_t pngCrc(const std::uint8_t* p, std::size_t n) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

inline std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

inline int paeth(int a, int b, int c) {
  int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// The decoded image, or an error text.
inline std::optional<DecodedPNG> decodePNG(const std::vector<std::uint8_t>& png, std::string& err) {
  static const std::uint8_t sig[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (png.size() < 8 || !std::equal(sig, sig + 8, png.begin())) return err = "bad signature", std::nullopt;
  DecodedPNG d;
  std::vector<std::uint8_t> idat;
  std::size_t at = 8;
  bool ended = false;
  while (!ended) {
    if (at + 12 > png.size()) return err = "truncated chunk", std::nullopt;
    std::uint32_t len = be32(&png[at]);
    if (at + 12 + len > png.size()) return err = "truncated chunk data", std::nullopt;
    std::string type(png.begin() + static_cast<long>(at) + 4, png.begin() + static_cast<long>(at) + 8);
    const std::uint8_t* data = &png[at + 8];
    if (be32(data + len) != pngCrc(&png[at + 4], len + 4)) return err = "bad CRC in " + type, std::nullopt;
    d.chunks.push_back(type);
    if (type == "IHDR") {
      if (len != 13) return err = "bad IHDR", std::nullopt;
      d.width = be32(data);
      d.height = be32(data + 4);
      d.depth = data[8];
      d.colourType = data[9];
      d.interlace = data[12];
      if (data[10] != 0 || data[11] != 0) return err = "unknown compression or filter method", std::nullopt;
    } else if (type == "IDAT") {
      idat.insert(idat.end(), data, data + len);
    } else if (type == "IEND") {
      ended = true;
    }
    at += 12 + len;
  }
  if (at != png.size()) return err = "bytes after IEND", std::nullopt;
  if (d.depth != 8 || d.colourType != 6 || d.interlace != 0) return err = "not 8-bit RGBA", std::nullopt;

  std::size_t stride = 4 * static_cast<std::size_t>(d.width);
  std::vector<std::uint8_t> raw(d.height * (stride + 1));
  uLongf rawLen = static_cast<uLongf>(raw.size());
  if (uncompress(raw.data(), &rawLen, idat.data(), static_cast<uLong>(idat.size())) != Z_OK || rawLen != raw.size()) {
    return err = "bad image data", std::nullopt;
  }
  std::vector<std::uint8_t> prev(stride, 0), cur(stride);
  for (std::uint32_t y = 0; y < d.height; ++y) {
    const std::uint8_t* row = &raw[y * (stride + 1)];
    int filter = row[0];
    for (std::size_t i = 0; i < stride; ++i) {
      int a = i >= 4 ? cur[i - 4] : 0, b = prev[i], c = i >= 4 ? prev[i - 4] : 0;
      int pred = filter == 0 ? 0 : filter == 1 ? a : filter == 2 ? b : filter == 3 ? (a + b) / 2 : paeth(a, b, c);
      if (filter > 4) return err = "bad filter", std::nullopt;
      cur[i] = static_cast<std::uint8_t>(row[1 + i] + pred);
    }
    for (std::size_t x = 0; x < d.width; ++x) d.pixels.push_back({cur[4 * x], cur[4 * x + 1], cur[4 * x + 2], cur[4 * x + 3]});
    prev = cur;
  }
  return d;
}

}  // namespace tessary::testing
