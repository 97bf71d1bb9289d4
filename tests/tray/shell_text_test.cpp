#include "tray/shell_text.h"

#include <gtest/gtest.h>

namespace tessary::tray {
namespace {

TEST(TooltipText, CutToTheFieldWithoutSplittingAPair) {
  std::string a126(126, 'a');
  const std::string printer = "\xf0\x9f\x96\xa8";  // U+1F5A8, two UTF-16 units
  struct Case {
    const char* name;
    std::string text;
    std::u16string want;
  } cases[] = {
      {"short", "Tessary: Running (v1.4.2)", u"Tessary: Running (v1.4.2)"},
      {"exactly 127", std::string(127, 'x'), std::u16string(127, u'x')},
      {"128 cut to 127", std::string(128, 'x'), std::u16string(127, u'x')},
      {"pair would straddle the end", a126 + printer + "z", std::u16string(126, u'a')},
      {"pair ends exactly at the end", std::string(125, 'a') + printer + "z", std::u16string(125, u'a') + u"\U0001F5A8"},
      {"non-ASCII counted in units", std::string(130, 'a').replace(0, 2, "\xc3\xa9"), u"\u00e9" + std::u16string(126, u'a')},
      {"empty", "", u""},
  };
  for (const auto& c : cases) {
    auto got = tooltipText(c.text);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
    EXPECT_LE(got->size(), 127u) << c.name;
  }
  EXPECT_TRUE(tooltipText(std::string("a\0b", 3)).error().is(ErrInvalidArgument));
}

TEST(MenuText, AmpersandsShowAsThemselves) {
  EXPECT_EQ(*menuText("Running (v1&2)"), u"Running (v1&&2)");
  EXPECT_EQ(*menuText("&&"), u"&&&&");
  EXPECT_EQ(*menuText("Starting\u2026"), u"Starting\u2026");
  EXPECT_FALSE(menuText(std::string("a\0b", 3)));
}

}  // namespace
}  // namespace tessary::tray
