// The compiler against hostile and careless sources: each is refused at its line, quickly and in
// bounded memory, or builds as it should; nothing it reads can block it or be echoed back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tune/block.h"
#include "tune/writer.h"
#include "tunesrc/source.h"

namespace rn::tunesrc {
namespace {

const std::string kHead = "patch p\nend\nchannel 1 a p\n";

// Patterns lv0, lv1 ..., each playing the one before `times` times, the first playing `body`.
std::string Nest(const std::string& body, int depth, int times) {
  std::string s = "pattern lv0\n  " + body + "\nend\n";
  for (int k = 1; k <= depth; ++k)
    s += "pattern lv" + std::to_string(k) + "\n  lv" + std::to_string(k - 1) + " x" + std::to_string(times) + "\nend\n";
  return s;
}

std::string Repeat(const std::string& line, int times) {
  std::string s;
  for (int k = 0; k < times; ++k) s += line;
  return s;
}

struct Hostile {
  const char* name;
  std::string text;
  int line, column;    // where the error points; line 0: the source builds
  const char* reason;  // a part of the message
};

TEST(HostileSource, IsRefusedAtItsLineOrBuilds) {
  const std::string section = "section m\n  a C4 q\nend\n";
  // Texts of 190 bytes: 43 of them take 8,346 bytes of the speech block's 8,191.
  std::string texts;
  std::string syllables;
  for (int k = 0; k < 94; ++k) syllables += "a-";
  for (int k = 0; k < 43; ++k) texts += "text \"" + syllables + "aeiouAEIOU"[k % 10] + "\"\n";
  std::string programs = "programs";
  std::string patches;
  for (int k = 0; k < 130; ++k) {
    patches += "patch q" + std::to_string(k) + "\nend\n";
    programs += " q" + std::to_string(k);
  }
  std::string many_sections;
  for (int k = 0; k < 8000; ++k) many_sections += "patch r" + std::to_string(k) + "\nend\nsection s" + std::to_string(k) + "\n  a C4 s\nend\n";
  const std::vector<Hostile> cases = {
      // A bar of no ticks divided by zero; a bar of a tick and a half was silently one tick.
      {"bar of 0 ticks", "division 1\ntime 1/32\n" + kHead + "section m\n  a C4 q |\nend\n", 2, 6, "no whole number of ticks"},
      {"division after the time", "time 3/8\ndivision 1\n" + kHead + section, 2, 10, "no whole number of ticks"},
      {"time in a stream", "division 2\n" + kHead + "section m\n  a time 3/16 C4 q\nend\n", 6, 10, "no whole number of ticks"},
      {"time in a section", "division 2\n" + kHead + "section m\n  time 7/32\n  a C4 q\nend\n", 6, 8, "no whole number of ticks"},
      {"grid step of 0 ticks", "division 2\n" + kHead + "pattern g grid\n  a x.x.\nend\nsection m\n  g\nend\n", 5, 11, "at least one tick"},
      // Nested repeats of what makes no note: every step counts against the budget.
      {"nested rests", kHead + Nest("r 1t", 3, 10000) + "section m\n  a lv3 x10000\nend\n", 5, 5, "100,000 steps"},
      {"nested settings", kHead + Nest("bend +10% prog p tempo 120 time 4/4 r 1t", 3, 10000) + "section m\n  a lv3\nend\n", 5, 0, "100,000 steps"},
      {"nested empty patterns", kHead + Nest("", 2, 10000) + "section m\n  a lv2 x10000\nend\n", 0, 0, "100,000 steps"},
      {"song repeats", kHead + "section m\n  a r 1t\nend\nsong\n " + Repeat(" m x10000", 100) + "\nend\n", 0, 0, "100,000 steps"},
      // Ramps: bounded by the tune's length, and every step counted, changed value or not.
      {"ramp past the tune", kHead + "section m\n  a C4 q\n  ramp a pan 0 -> 0 over 999999999bars\nend\n", 6, 3, "past tick"},
      {"ramp of a billion steps", "division 1\n" + kHead + "section m\n  a C4 q\n  ramp a pan 0 -> 0 over 999999999t\nend\n", 7, 3, "100,000 steps"},
      {"set far away", kHead + "section m\n  a C4 q\n  set a pan 3 at 999999999bars\nend\n", 6, 3, "past tick"},
      // A tempo ramp makes an event a beat: 12.8 million of them here.
      {"tempo ramp over 100,000 bars", "time 32/1\n" + kHead + "section m bars 100000\n  tempo 120 -> 60\n  a C4 q\nend\n", 0, 0, "100,000 steps"},
      // Lengths past the last tick, and one that overflowed 64 bits on the way.
      {"bars overflowing", "division 262144\n" + kHead + "section m\n  a C4 67108865bars\nend\n", 6, 8, "too long"},
      {"length past the last tick", "length 999999999bars\n" + kHead + section, 1, 8, "at most 4,294,967,294 ticks"},
      {"song past the last tick", "time 32/1\ndivision 429496\n" + kHead + "section m bars 100000\n  a C4 q\nend\nsong\n  m x10\nend\n", 6, 9, "runs past tick"},
      {"notes past the last tick", kHead + "section m\n  a r 999999999bars C4 q\nend\n", 5, 5, "runs past tick"},
      // The format's limits, refused where the source crosses them.
      {"texts over 8,191 bytes", texts + kHead + section, 43, 6, "at most 8,191"},
      {"257 texts", Repeat("text \"a\"\n", 257) + kHead + section, 257, 6, "more than 256 texts"},
      {"more than 128 programs", patches + programs + "\n" + kHead + section, 261, 0, "more than 128 patches"},
      // Words too long to be anything are not echoed back.
      {"a word of 300 bytes", kHead + "section m\n  a " + std::string(300, 'Z') + "\nend\n", 5, 5, "a word of 300 bytes"},
      {"a string over 8,191 bytes", "text \"" + std::string(9000, 'Z') + "\"\n", 1, 6, "a string of 9000 bytes"},
      // Thousands of definitions build (each name checked in constant time).
      {"8,000 patches and sections", kHead + many_sections, 0, 0, ""},
  };
  // The budget is smaller here, so that each case reaches it fast; the one at full size below
  // shows the real budget holds too.
  CompileOptions options;
  options.max_steps = 100000;
  for (const Hostile& c : cases) {
    Compiled out;
    Diagnostic error;
    const bool built = CompileText("h.rtune", c.text, options, &out, &error);
    if (c.reason[0] == 0) {
      EXPECT_TRUE(built) << c.name << ": " << error.Format();
      continue;
    }
    ASSERT_FALSE(built) << c.name;
    if (c.line > 0) {
      EXPECT_EQ(error.line, c.line) << c.name << ": " << error.Format();
    }
    if (c.column > 0) {
      EXPECT_EQ(error.column, c.column) << c.name << ": " << error.Format();
    }
    EXPECT_NE(error.message.find(c.reason), std::string::npos) << c.name << ": " << error.Format();
    EXPECT_EQ(error.message.find("ZZZZ"), std::string::npos) << c.name << ": the word is echoed";
  }
}

// The full budget: the rests of `x10000` three deep (10^12 of them) are refused, not played for
// hours, and the six tunes (under 100,000 steps each) are far inside it.
TEST(HostileSource, NestedRestsMeetTheFullBudget) {
  Compiled out;
  Diagnostic error;
  ASSERT_FALSE(CompileText("h.rtune", kHead + Nest("r 1t", 3, 10000) + "section m\n  a lv3\nend\n", {}, &out, &error));
  EXPECT_NE(error.message.find("more than 4,000,000 steps"), std::string::npos) << error.Format();
  CompileOptions options;
  options.include_dirs = {RAVELNOTE_TUNES_DIR};
  options.max_steps = 100000;
  for (int k = 1; k <= 6; ++k) {
    const std::string path = std::string(RAVELNOTE_TUNES_DIR) + "/tune" + std::to_string(k) + ".rtune";
    EXPECT_TRUE(CompileFile(path, options, &out, &error)) << error.Format();
  }
}

// The writer refuses what the reader would read as something else: texts past Z's limit read as
// no texts at all.
TEST(HostileSource, WriterRefusesSizesTheReaderWouldNotTake) {
  tune::Tune t;
  t.tick_division = 96;
  t.global_params.assign(22, 0);
  t.texts.assign(50, std::string(190, 'a'));
  std::vector<uint8_t> block;
  std::string error;
  EXPECT_FALSE(tune::WriteBlock(t, &block, &error));
  EXPECT_NE(error.find("more than 8191"), std::string::npos) << error;
  t.texts.clear();
  t.global_params.assign(16385, 0);
  EXPECT_FALSE(tune::WriteBlock(t, &block, &error));
  EXPECT_NE(error.find("more than 16384"), std::string::npos) << error;
  t.global_params.assign(22, 0);
  t.layout.patch_map = std::vector<uint8_t>(1048577, 0);
  EXPECT_FALSE(tune::WriteBlock(t, &block, &error));
  EXPECT_NE(error.find("more than 1048576"), std::string::npos) << error;
}

class IncludeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/rn_include_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Put(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  bool Build(const std::string& path, Compiled* out, Diagnostic* error) {
    return CompileFile(path, {}, out, error);
  }

  std::string dir_;
};

// Three paths to each of 17 levels: read once each, not 3^16 times.
TEST_F(IncludeTest, EachFileIsReadOnceWhateverPathReachesIt) {
  std::filesystem::create_directories(dir_ + "/x");
  for (int k = 0; k < 16; ++k) {
    const std::string next = "L" + std::to_string(k + 1) + ".rtune";
    Put("L" + std::to_string(k) + ".rtune",
        "include \"" + next + "\"\ninclude \"./" + next + "\"\ninclude \"x/../" + next + "\"\n");
  }
  Put("L16.rtune", kHead);
  const std::string main = Put("main.rtune", "include \"L0.rtune\"\ninclude \"" + dir_ + "/L0.rtune\"\nsection m\n  a C4 q\nend\n");
  Compiled out;
  Diagnostic error;
  ASSERT_TRUE(Build(main, &out, &error)) << error.Format();
  EXPECT_EQ(out.files.size(), 18u);
  EXPECT_EQ(out.files.front(), main);
}

TEST_F(IncludeTest, RefusedIncludesSayWhichFileAndWhyWithoutItsContent) {
  Put("a.rtune", "include \"b.rtune\"\n");
  Put("b.rtune", "include \"c.rtune\"\n");
  Put("c.rtune", "include \"./a.rtune\"\n");
  Put("secret.txt", "SECRET line one\n");
  Put("secret.rtune", "SECRET line one\n");
  std::filesystem::create_directories(dir_ + "/dir.rtune");
  ASSERT_EQ(mkfifo((dir_ + "/fifo.rtune").c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/zero", (dir_ + "/zero.rtune").c_str()), 0);
  // Larger than 64 MiB, without writing it: a sparse file.
  ASSERT_EQ(truncate(Put("huge.rtune", "").c_str(), off_t(65) << 20), 0);
  struct Case {
    const char* name;
    std::string include;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"a circle", "a.rtune", "in a circle: "},
      {"not a source", "secret.txt", "ending in .rtune"},
      {"a directory", "dir.rtune", "is a directory"},
      {"a FIFO", "fifo.rtune", "not a regular file"},
      {"a device", "zero.rtune", "not a regular file"},
      {"too large", "huge.rtune", "larger than 64 MiB"},
      {"absolute, not a source", "/etc/shadow", "ending in .rtune"},
  };
  for (const Case& c : cases) {
    const std::string main = Put("main.rtune", "include \"" + c.include + "\"\n");
    Compiled out;
    Diagnostic error;
    ASSERT_FALSE(Build(main, &out, &error)) << c.name;
    EXPECT_NE(error.message.find(c.reason), std::string::npos) << c.name << ": " << error.Format();
    EXPECT_EQ(error.Format().find("SECRET"), std::string::npos) << c.name << ": " << error.Format();
  }
  // The circle is named file by file.
  Compiled out;
  Diagnostic error;
  ASSERT_FALSE(Build(dir_ + "/a.rtune", &out, &error));
  EXPECT_NE(error.message.find("a.rtune -> " + dir_ + "/b.rtune -> " + dir_ + "/c.rtune -> " + dir_ + "/./a.rtune"),
            std::string::npos)
      << error.Format();
  // The main source itself: neither a FIFO (which would read as empty) nor a directory builds.
  for (const char* name : {"fifo.rtune", "dir.rtune", "zero.rtune", "huge.rtune"}) {
    EXPECT_FALSE(Build(dir_ + "/" + name, &out, &error)) << name;
    EXPECT_TRUE(error.unreadable) << name << ": " << error.Format();
  }
}

// An absolute include is found where it says, also from a file named with a folder.
TEST_F(IncludeTest, AbsoluteIncludeFromAFileNamedWithAFolder) {
  const std::string lib = Put("lib/l.rtune", kHead);
  const std::string main = Put("song/main.rtune", "include \"" + lib + "\"\nsection m\n  a C4 q\nend\n");
  Compiled out;
  Diagnostic error;
  EXPECT_TRUE(Build(main, &out, &error)) << error.Format();
}

}  // namespace
}  // namespace rn::tunesrc
