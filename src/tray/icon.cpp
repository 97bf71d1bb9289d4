#include "tray/icon.h"

#include "tray/png.h"

namespace tessary::tray {

namespace {

constexpr int kCornerRadius = 6;

void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(Bytes& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

struct Corner {
  bool inRegion;
  int cx, cy;
};

// The corner region holding (x, y), tried top left, top right, bottom
// left, bottom right. Each centre lies r pixels in from the outermost
// column and row, so the shape is symmetric in pixel indices.
Corner cornerOf(int x, int y, int size, int r) {
  bool left = x < r, right = x >= size - r, top = y < r, bottom = y >= size - r;
  if (left && top) return {true, r, r};
  if (right && top) return {true, size - r - 1, r};
  if (left && bottom) return {true, r, size - r - 1};
  if (right && bottom) return {true, size - r - 1, size - r - 1};
  return {false, 0, 0};
}

// The torn lower edge: in the last three rows of the receipt every pixel
// with (x + y) mod 4 of 2 or 3 is left to the background.
bool tornAway(int x, int y) { return y >= 23 && (x + y) % 4 >= 2; }

}  // namespace

bool insideRounded(int x, int y, int size, int r) {
  Corner c = cornerOf(x, y, size, r);
  if (!c.inRegion) return true;
  long long dx = x - c.cx, dy = y - c.cy;
  return dx * dx + dy * dy <= static_cast<long long>(r) * r;
}

Canvas drawIcon(Color bg) {
  Canvas c;
  c.fill(transparent);
  auto at = [&c](int x, int y) -> Color& { return c[static_cast<std::size_t>(y * kIconSize + x)]; };
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      if (insideRounded(x, y, kIconSize, kCornerRadius)) at(x, y) = bg;
    }
  }
  for (int y = 5; y <= 25; ++y) {
    for (int x = 9; x <= 22; ++x) {
      if (!tornAway(x, y)) at(x, y) = paperWhite;
    }
  }
  for (int top : {9, 13, 17}) {
    for (int x = 12; x <= 19; ++x) {
      at(x, top) = lineGrey;
      at(x, top + 1) = lineGrey;
    }
  }
  return c;
}

Bytes wrapICO(std::span<const std::uint8_t> pngData, int size) {
  Bytes out;
  out.reserve(22 + pngData.size());
  put16(out, 0);  // reserved
  put16(out, 1);  // an icon
  put16(out, 1);  // one image
  out.push_back(static_cast<std::uint8_t>(size));
  out.push_back(static_cast<std::uint8_t>(size));
  out.push_back(0);  // no palette
  out.push_back(0);  // reserved
  put16(out, 1);     // colour planes
  put16(out, 32);    // bits per pixel
  put32(out, static_cast<std::uint32_t>(pngData.size()));
  put32(out, 22);  // the image follows this header and its one entry
  out.insert(out.end(), pngData.begin(), pngData.end());
  return out;
}

Bytes icon(Color bg) {
  Canvas c = drawIcon(bg);
  return wrapICO(encodePNG(c, kIconSize, kIconSize), kIconSize);
}

const Bytes& IconCache::get(Color bg) {
  auto it = icons_.find(bg);
  if (it == icons_.end()) it = icons_.emplace(bg, make_(bg)).first;
  return it->second;
}

}  // namespace tessary::tray
