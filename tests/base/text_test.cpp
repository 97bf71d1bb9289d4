#include "base/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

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

TEST(Printable, EscapesWhatWouldBreakOrHideInALine) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "agent 1.4.2", "agent 1.4.2"},
      {"letters beyond ASCII", "caf\xc3\xa9 \xd0\x96 \xe2\x82\xac \xf0\x9f\x96\xa8",
       "caf\xc3\xa9 \xd0\x96 \xe2\x82\xac \xf0\x9f\x96\xa8"},
      {"empty", "", ""},
      {"line feed", "a\nb", "a\\nb"},
      {"carriage return", "a\rb", "a\\rb"},
      {"CRLF", "a\r\nb", "a\\r\\nb"},
      {"tab", "a\tb", "a\\tb"},
      {"NUL", "a\0b"s, "a\\u0000b"},
      {"ESC", "\x1b[31mred", "\\u001b[31mred"},
      {"last C0", "\x1f", "\\u001f"},
      {"DEL", "\x7f", "\\u007f"},
      {"C1 NEL", "a\xc2\x85" "b", "a\\u0085b"},
      {"C1 first and last", "\xc2\x80\xc2\x9f", "\\u0080\\u009f"},
      {"first after C1", "\xc2\xa0", "\xc2\xa0"},
      {"line separator", "a\xe2\x80\xa8" "b", "a\\u2028b"},
      {"paragraph separator", "\xe2\x80\xa9", "\\u2029"},
      {"invalid byte", "a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"truncated sequence", "a\xe2\x82", "a\xef\xbf\xbd\xef\xbf\xbd"},
      {"a raw C1 byte is not UTF-8", "\x85", "\xef\xbf\xbd"},
      {"backslash stays", "C:\\till\\n", "C:\\till\\n"},
      {"space and tilde stay", " ~", " ~"},
  };
  for (const auto& c : cases) {
    std::string got = printable(c.in);
    EXPECT_EQ(got, c.want) << c.name;
    // Nothing that ends or splits a line is left.
    EXPECT_EQ(got.find_first_of("\n\r\v\f"s + '\0'), std::string::npos) << c.name;
  }
}

TEST(Printable, CutsToWholeCharactersAndEscapesWithAnEllipsis) {
  struct Case {
    const char* name;
    std::string in;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"fits", "1.4.2", 5, "1.4.2"},
      {"one over", "1.4.23", 5, "1.4.\u2026"},
      {"far over", std::string(100, 'x'), 8, "xxxxxxx\u2026"},
      {"two-byte letters", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 3, "\xc3\xa9\xc3\xa9\u2026"},
      {"four-byte characters", "\xf0\x9f\x96\xa8\xf0\x9f\x96\xa8\xf0\x9f\x96\xa8", 2, "\xf0\x9f\x96\xa8\u2026"},
      {"an escape fits whole", "ab\n", 4, "ab\\n"},
      {"an escape is not cut", "ab\ncd", 4, "ab\u2026"},
      {"a long escape is not cut", "a\x1b" "bcdef", 6, "a\u2026"},
      {"escapes count as written", "\x1b\x1b", 12, "\\u001b\\u001b"},
      {"room for the ellipsis only", "abc", 1, "\u2026"},
      {"no room at all", "abc", 0, ""},
      {"empty", "", 3, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.in, c.max), c.want) << c.name;
}

TEST(Hex, LowerCaseHighNibbleFirst) {
  std::uint8_t b[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hexLower(b), "000fa5ff");
}

}  // namespace
}  // namespace tessary
