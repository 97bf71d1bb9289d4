// The tray icon's picture: a rounded square in one of four state colours
// carrying a white receipt (a paper strip with three grey text lines and a
// torn, zig-zag lower edge), drawn here at run time and handed on as the
// bytes of an ICO file holding one 32 × 32 PNG.
//
// Pure computation on bytes, safe on any thread. It depends on nothing but
// the standard library and zlib, so the build's own icon tool compiles it
// too and the program's file icon is this same picture. An IconCache
// belongs to one task.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <vector>

namespace tessary::tray {

using Bytes = std::vector<std::uint8_t>;

// Four 8-bit channels; every colour here is fully opaque or the fully
// transparent (0, 0, 0, 0), so straight and premultiplied alpha agree.
struct Color {
  std::uint8_t R = 0, G = 0, B = 0, A = 0;
  friend auto operator<=>(const Color&, const Color&) = default;
};

// The state colours; which state shows which is the tray's choice.
inline constexpr Color green{46, 158, 91, 255};
inline constexpr Color amber{224, 161, 0, 255};
inline constexpr Color red{214, 69, 69, 255};
inline constexpr Color gray{138, 143, 152, 255};

// The receipt and its text lines.
inline constexpr Color paperWhite{255, 255, 255, 255};
inline constexpr Color lineGrey{154, 160, 168, 255};
inline constexpr Color transparent{0, 0, 0, 0};

inline constexpr int kIconSize = 32;

// Pixels row by row from the top left: (x, y) is at y * kIconSize + x.
using Canvas = std::array<Color, kIconSize * kIconSize>;

// Whether pixel (x, y) lies inside a rounded square filling a size × size
// canvas with corner radius r; the arc itself counts as inside.
bool insideRounded(int x, int y, int size, int r);

// The picture on background bg.
Canvas drawIcon(Color bg);

// The ICO container for the PNG data of one size × size image.
Bytes wrapICO(std::span<const std::uint8_t> pngData, int size);

// The ICO bytes of the picture on background bg.
Bytes icon(Color bg);

// ICO bytes per colour, each drawn on its first request and kept for the
// life of the cache, so a stream of status changes only looks them up.
class IconCache {
 public:
  // make draws the bytes for a colour (icon unless a test counts calls).
  explicit IconCache(std::function<Bytes(Color)> make = icon) : make_(std::move(make)) {}

  // The bytes for bg; valid as long as the cache.
  const Bytes& get(Color bg);

 private:
  std::function<Bytes(Color)> make_;
  std::map<Color, Bytes> icons_;
};

}  // namespace tessary::tray
