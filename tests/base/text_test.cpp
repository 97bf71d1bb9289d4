#include "base/text.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tessary {
namespace {

using namespace std::chrono_literals;

TEST(Duration, Text) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\u00b5s"},
      {250ms, "250ms"},
      {2ms, "2ms"},
      {1500us, "1.5ms"},
      {1s, "1s"},
      {60s, "1m0s"},
      {123500ms, "2m3.5s"},
      {3600s + 250ms, "1h0m0.25s"},
      {32s, "32s"},
      {-1s, "-1s"},
      {100h, "100h0m0s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << c.d.count();
}

TEST(Duration, RoundsHalvesAwayFromZero) {
  struct Case {
    std::chrono::nanoseconds d, unit, want;
  } cases[] = {
      {7400ms, 1s, 7s},     {7500ms, 1s, 8s},   {7499999999ns, 1s, 7s}, {-7500ms, 1s, -8s},
      {-7400ms, 1s, -7s},   {90s, 1s, 90s},     {0ns, 1s, 0s},          {1500us, 1ms, 2ms},
      {1499999ns, 1ms, 1ms}, {-500us, 1ms, -1ms},
  };
  for (const auto& c : cases) EXPECT_EQ(roundDuration(c.d, c.unit), c.want) << c.d.count();
}

TEST(Utf, RoundTripsAndRejectsNul) {
  auto w = toUtf16("caf\xc3\xa9 \xf0\x9f\x96\xa8");
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, u"caf\u00e9 \U0001F5A8");
  EXPECT_EQ(toUtf8(*w), "caf\xc3\xa9 \xf0\x9f\x96\xa8");

  auto nul = toUtf16(std::string_view("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().text(), "invalid argument");
  EXPECT_TRUE(nul.error().is(ErrInvalidArgument));
}

TEST(Utf, InvalidBytesBecomeReplacementCharacters) {
  struct Case {
    std::string in;
    std::u16string want;
  } cases[] = {
      {"\xff", u"\uFFFD"},
      {"a\xe2\x82", u"a\uFFFD\uFFFD"},              // truncated sequence: one per byte
      {"\xc0\xaf", u"\uFFFD\uFFFD"},                // overlong
      {"\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"},      // surrogate
      {"\xf4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) {
    auto w = toUtf16(c.in);
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, c.want);
  }
  EXPECT_EQ(toUtf8(u"x\xD800y"), "x\xef\xbf\xbdy");
}

TEST(Hex, LowerCaseHighNibbleFirst) {
  std::uint8_t b[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hexLower(b), "000fa5ff");
}

}  // namespace
}  // namespace tessary
