#include "tray/icon.h"

#include <gtest/gtest.h>

#include <set>

#include "tray/png_reader.h"

namespace tessary::tray {
namespace {

using testing::decodePNG;
using testing::DecodedPNG;

// The inside of a 32 × 32 square with corner radius 6, row by row: the
// first and last inside x for each row.
std::pair<int, int> insideSpan(int y) {
  int edge = std::min(y, 31 - y);
  if (edge == 0) return {6, 25};
  if (edge == 1) return {3, 28};
  if (edge == 2) return {2, 29};
  if (edge <= 5) return {1, 30};
  return {0, 31};
}

TEST(InsideRounded, SquareOf32WithRadius6) {
  for (int y = 0; y < 32; ++y) {
    auto [from, to] = insideSpan(y);
    for (int x = 0; x < 32; ++x) {
      EXPECT_EQ(insideRounded(x, y, 32, 6), x >= from && x <= to) << "(" << x << ", " << y << ")";
    }
  }
}

TEST(InsideRounded, Corners) {
  struct Case {
    int x, y, size, r;
    bool inside;
  } cases[] = {
      {5, 1, 32, 6, true},   {2, 2, 32, 6, true},   {5, 0, 32, 6, false}, {0, 5, 32, 6, false},
      {1, 2, 32, 6, false},  {0, 6, 32, 6, true},   {31, 6, 32, 6, true}, {26, 0, 32, 6, false},
      {31, 31, 32, 6, false}, {25, 31, 32, 6, true},
      // No radius: the whole square.
      {0, 0, 32, 0, true},   {31, 31, 32, 0, true},
      // Outside the canvas, away from the corners, nothing is rounded.
      {-1, 16, 32, 6, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(insideRounded(c.x, c.y, c.size, c.r), c.inside) << c.x << "," << c.y << " size " << c.size << " r " << c.r;
  }
}

DecodedPNG decodedIcon(Color bg) {
  Bytes ico = icon(bg);
  EXPECT_GT(ico.size(), 22u);
  std::vector<std::uint8_t> png(ico.begin() + 22, ico.end());
  std::string err;
  auto d = decodePNG(png, err);
  EXPECT_TRUE(d) << err;
  return d ? *d : DecodedPNG{};
}

TEST(Icon, GreenIconPixels) {
  DecodedPNG d = decodedIcon(green);
  ASSERT_EQ(d.width, 32u);
  ASSERT_EQ(d.height, 32u);
  struct Case {
    int x, y;
    Color want;
  } cases[] = {
      {0, 0, transparent},  {5, 0, transparent}, {0, 5, transparent}, {26, 31, transparent},
      {31, 31, transparent}, {6, 0, green},      {0, 6, green},        {5, 1, green},
      {25, 31, green},      {9, 5, paperWhite},  {11, 9, paperWhite},  {10, 23, paperWhite},
      {12, 9, lineGrey},    {19, 10, lineGrey},  {12, 18, lineGrey},   {11, 23, green},
      {22, 24, green},      {22, 25, green},
  };
  for (const auto& c : cases) EXPECT_EQ(d.at(c.x, c.y), c.want) << "(" << c.x << ", " << c.y << ")";
}

// The whole picture, built from its description rather than from the
// drawing code: the rounded background, the receipt with its torn edge
// listed row by row, and the three text lines.
Canvas expectedPicture(Color bg) {
  const std::map<int, std::set<int>> tornRows = {
      {23, {9, 10, 13, 14, 17, 18, 21, 22}},
      {24, {9, 12, 13, 16, 17, 20, 21}},
      {25, {11, 12, 15, 16, 19, 20}},
  };
  Canvas c;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      auto [from, to] = insideSpan(y);
      Color px = x >= from && x <= to ? bg : transparent;
      bool onPaper = y >= 5 && y <= 25 && x >= 9 && x <= 22;
      if (onPaper && (y < 23 || tornRows.at(y).contains(x))) px = paperWhite;
      bool onLine = x >= 12 && x <= 19 && (y == 9 || y == 10 || y == 13 || y == 14 || y == 17 || y == 18);
      if (onLine) px = lineGrey;
      c[static_cast<std::size_t>(y * 32 + x)] = px;
    }
  }
  return c;
}

TEST(Icon, EveryColourDecodesToExactlyThePicture) {
  for (Color bg : {green, amber, red, gray}) {
    DecodedPNG d = decodedIcon(bg);
    ASSERT_EQ(d.pixels.size(), 32u * 32u);
    Canvas want = expectedPicture(bg);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), d.pixels.begin()))
        << "colour " << int(bg.R) << "," << int(bg.G) << "," << int(bg.B);
    EXPECT_EQ(drawIcon(bg), want);
    EXPECT_EQ(d.chunks, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  }
}

TEST(Icon, IcoHeaderDescribesOnePngImage) {
  Bytes ico = icon(amber);
  std::uint32_t n = static_cast<std::uint32_t>(ico.size() - 22);
  Bytes want = {0, 0, 1, 0, 1, 0, 32, 32, 0, 0, 1, 0, 32, 0,
                static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
                static_cast<std::uint8_t>(n >> 24), 22, 0, 0, 0};
  ASSERT_GE(ico.size(), 22u);
  EXPECT_EQ(Bytes(ico.begin(), ico.begin() + 22), want);
  EXPECT_EQ(ico[22], 0x89);
  EXPECT_EQ(ico[23], 'P');
}

TEST(Icon, WrapICOKeepsThePngAndTheSizesLowBits) {
  Bytes png = {1, 2, 3};
  struct Case {
    int size;
    std::uint8_t byte;
  } cases[] = {{32, 32}, {256, 0}, {300, 44}};
  for (const auto& c : cases) {
    Bytes ico = wrapICO(png, c.size);
    ASSERT_EQ(ico.size(), 25u);
    EXPECT_EQ(ico[6], c.byte);
    EXPECT_EQ(ico[7], c.byte);
    EXPECT_EQ(ico[14], 3);
    EXPECT_EQ(Bytes(ico.begin() + 22, ico.end()), png);
  }
}

TEST(IconCache, DrawsEachColourOnce) {
  std::map<Color, int> draws;
  IconCache cache([&](Color c) {
    ++draws[c];
    return icon(c);
  });
  const Bytes& first = cache.get(red);
  const Bytes* firstAt = &first;
  for (int i = 0; i < 100; ++i) {
    for (Color c : {green, amber, red, gray}) cache.get(c);
  }
  EXPECT_EQ(&cache.get(red), firstAt);
  EXPECT_EQ(cache.get(red), icon(red));
  EXPECT_EQ(draws, (std::map<Color, int>{{green, 1}, {amber, 1}, {red, 1}, {gray, 1}}));
}

}  // namespace
}  // namespace tessary::tray
