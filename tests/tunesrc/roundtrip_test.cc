// The source writer's strings: every byte a speech text can hold (all but NUL) is written so that
// the lexer reads it back, and the lexer's string escapes themselves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tune/writer.h"
#include "tunesrc/lexer.h"
#include "tunesrc/source.h"

namespace rn::tunesrc {
namespace {

// Texts such as a block or a MIDI file's lyrics bring, which no source made: quotes, backslashes
// (one before "n" too), line breaks, tabs and other control bytes, DEL and UTF-8; a title with a
// line break. The written source must build the block those texts make.
TEST(SourceWriter, WritesEveryTextByteBack) {
  CompileOptions options;
  options.allow_includes = false;
  Compiled first;
  Diagnostic error;
  ASSERT_TRUE(CompileText("t.rtune",
                          "text \"la\"\ntext \"li\"\ntext \"lo\"\npatch p\nend\nchannel 16 v p\n"
                          "section m\n  v sing 0 C4 q sing 1 D4 q sing 2 E4 q\nend\n",
                          options, &first, &error))
      << error.Format();
  tune::Tune tune = first.tune;
  std::string every_byte;
  for (int b = 1; b < 256; ++b) every_byte += char(b);
  tune.texts = {"say \"hi\" \\ \\n", "two\nlines\r\n", every_byte};
  std::vector<uint8_t> expected;
  std::string why;
  ASSERT_TRUE(tune::WriteBlock(tune, &expected, &why)) << why;

  const std::string source = DecompileTune(tune, "from a file called\nsomething odd");
  Compiled again;
  ASSERT_TRUE(CompileText("written.rtune", source, options, &again, &error)) << error.Format() << "\n" << source;
  EXPECT_EQ(again.tune.texts, tune.texts);
  EXPECT_EQ(again.block, expected);
}

TEST(Lexer, ReadsStringEscapes) {
  struct Case {
    const char* source;
    const char* text;  // the string's text; nullptr: refused
    int column = 0;    // where, when refused
  };
  const std::vector<Case> cases = {
      {R"("a\"b")", "a\"b"},
      {R"("a\\b")", "a\\b"},
      {R"("a\\nb")", "a\\nb"},      // an escaped backslash, then "n"
      {R"("a\nb")", "a\nb"},
      {R"("\x41\x7f\xFF\x0a")", "A\x7f\xff\n"},
      {R"("\q \x4 \xg1 \")", nullptr, 1},  // the last quote is escaped: no closing quote
      {R"("\q \x4 \xg1 \\")", "\\q \\x4 \\xg1 \\"},  // other backslashes are themselves
      {R"("ab\x00")", nullptr, 4},
  };
  for (const Case& c : cases) {
    std::vector<Line> lines;
    std::string error;
    int line = 0, column = 0;
    const bool read = Lex(std::string("text ") + c.source + "\n", &lines, &error, &line, &column);
    if (c.text == nullptr) {
      EXPECT_FALSE(read) << c.source;
      EXPECT_EQ(column, 5 + c.column) << c.source << ": " << error;
      continue;
    }
    ASSERT_TRUE(read) << c.source << ": " << error;
    ASSERT_EQ(lines.size(), 1u) << c.source;
    ASSERT_EQ(lines[0].tokens.size(), 2u) << c.source;
    EXPECT_TRUE(lines[0].tokens[1].quoted);
    EXPECT_EQ(lines[0].tokens[1].text, c.text) << c.source;
  }
}

}  // namespace
}  // namespace rn::tunesrc
