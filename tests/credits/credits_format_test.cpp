// The credits code convention: what each line draws and in which style.
#include "forms/credits_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace rn::forms {
namespace {

constexpr TColor kCyan = RGBColor(0, 255, 255);
constexpr TColor kMagenta = RGBColor(255, 0, 255);

struct Case {
  const char* line;
  const char* text;
  bool bold, italic, underline;
  std::optional<TColor> color;
};

TEST(CreditsFormat, CodesStyleTheWholeLineAndMalformedColoursStayText) {
  const Case cases[] = {
      {"plain words", "plain words", false, false, false, {}},
      {"", "", false, false, false, {}},
      {"&b&c0,255,255;My Greetz", "My Greetz", true, false, false, kCyan},
      {"&u&bAND ALL WHO READ THIS", "AND ALL WHO READ THIS", true, false, true, {}},
      {"&i", "", false, true, false, {}},
      // Upper case codes, and codes in mid-line that apply to the whole line.
      {"&B&I&U&C255,0,255;Loud", "Loud", true, true, true, kMagenta},
      {"of such &bkind", "of such kind", true, false, false, {}},
      {"left &c0,255,255;right", "left right", false, false, false, kCyan},
      {"&b&c255,0,255; T H E    E N D ", " T H E    E N D ", true, false, false, kMagenta},
      // Ampersands.
      {"Tom && Jerry", "Tom & Jerry", false, false, false, {}},
      {"&&b", "&b", false, false, false, {}},
      {"&&&b", "&", true, false, false, {}},
      {"&x marks", "&x marks", false, false, false, {}},
      {"end&", "end&", false, false, false, {}},
      {"&", "&", false, false, false, {}},
      // Several colours: the last one counts; short numbers are fine.
      {"&c1,2,3;&c0,0,0;dark", "dark", false, false, false, RGBColor(0, 0, 0)},
      {"&c7,07,255;x", "x", false, false, false, RGBColor(7, 7, 255)},
      // Malformed colour codes are text; the other codes of the line still work.
      {"&c255,0;x", "&c255,0;x", false, false, false, {}},
      {"&c256,0,0;x", "&c256,0,0;x", false, false, false, {}},
      {"&c255,0,255x", "&c255,0,255x", false, false, false, {}},
      {"&c255,0,255", "&c255,0,255", false, false, false, {}},
      {"&c1000,0,0;", "&c1000,0,0;", false, false, false, {}},
      {"&c0255,0,0;", "&c0255,0,0;", false, false, false, {}},
      {"&c,0,0;", "&c,0,0;", false, false, false, {}},
      {"&c 1,2,3;", "&c 1,2,3;", false, false, false, {}},
      {"&c-1,2,3;", "&c-1,2,3;", false, false, false, {}},
      {"&c1;2;3;", "&c1;2;3;", false, false, false, {}},
      {"&c", "&c", false, false, false, {}},
      {"&b&c255,0;bold", "&c255,0;bold", true, false, false, {}},
      {"&c9,9,9&b;", "&c9,9,9;", true, false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const CreditLine parsed = ParseCreditLine(c.line);
    EXPECT_EQ(parsed.text, c.text);
    EXPECT_EQ(parsed.bold, c.bold);
    EXPECT_EQ(parsed.italic, c.italic);
    EXPECT_EQ(parsed.underline, c.underline);
    EXPECT_EQ(parsed.color, c.color);
  }
}

TEST(CreditsFormat, NeverLooksPastTheEndOfTheLine) {
  // The line is a view into a longer buffer: what follows it must not complete a code.
  const std::string buffer = "&c1,2,3;&b";
  for (size_t n : {2u, 3u, 6u, 7u}) {
    SCOPED_TRACE(n);
    const CreditLine parsed = ParseCreditLine(std::string_view(buffer).substr(0, n));
    EXPECT_EQ(parsed.text, buffer.substr(0, n));
    EXPECT_FALSE(parsed.color.has_value());
    EXPECT_FALSE(parsed.bold);
  }
  // A line in a block of exactly its size with no terminator: the address sanitizer watches the
  // edge.
  for (const char* text : {"&", "&c", "&c12", "&c1,2,3", "&c255,255,25"}) {
    const size_t n = std::strlen(text);
    auto block = std::make_unique<char[]>(n);
    std::memcpy(block.get(), text, n);
    EXPECT_EQ(ParseCreditLine(std::string_view(block.get(), n)).text, text);
  }
}

}  // namespace
}  // namespace rn::forms
