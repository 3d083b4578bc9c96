// Runs the built `rntune mix` on small sources whose mix is known by construction: a sub bass
// alone, a channel panned hard left from a known bar, a drum at two levels against a pad, a singer
// against a pad, and pairs of tunes that share (or do not share) a progression and a drum bar.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace rn::tune {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct ToolRun {
  int exit_code = -1;
  std::string out, err;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// "<name>: <number>" at the start of a line; NaN when missing.
double Figure(const std::string& out, const std::string& name) {
  const size_t at = out.find("\n" + name + ": ");
  if (at == std::string::npos) return std::nan("");
  return std::strtod(out.c_str() + at + name.size() + 3, nullptr);
}

// The median of a channel's row in the table of hits ("  10  kick   16   -1.2   -0.4").
double HitMedian(const std::string& out, const std::string& name) {
  const size_t table = out.find("channels at their hits");
  if (table == std::string::npos) return std::nan("");
  std::istringstream lines(out.substr(table));
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line) && !line.empty()) {
    std::istringstream words(line);
    std::string ch, row_name;
    double hits = 0, median = 0;
    if (words >> ch >> row_name >> hits >> median && row_name == name) return median;
  }
  return std::nan("");
}

// The lines of the section table, without its heading.
std::vector<std::string> SectionRows(const std::string& out) {
  std::vector<std::string> rows;
  const size_t table = out.find("\nsections (");
  if (table == std::string::npos) return rows;
  std::istringstream lines(out.substr(table + 1));
  std::string line;
  std::getline(lines, line);
  std::getline(lines, line);  // the column names
  while (std::getline(lines, line) && line.rfind("  ", 0) == 0) rows.push_back(line);
  return rows;
}

// Patches every fixture shares: a sine that holds, a saw pad, a bright saw lead.
constexpr const char* kPatches = R"(include "lib/drums.rtune"
include "lib/synths.rtune"
patch sine
  osc1.wave sine
  osc1.level -6dB
  env1.sustain 100%
  env1.release 20ms
  volume 0dB
end
patch saw
  osc1.wave saw
  osc1.level -12dB
  env1.sustain 100%
  env1.release 20ms
  volume 0dB
end
pattern chord
  [A3 C4 E4] w
end
)";

class RntuneMixCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/rntune_mix_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes a source of the shared patches and `body`; returns its path.
  std::string Source(const std::string& name, const std::string& body) {
    const std::string path = dir_ + "/" + name + ".rtune";
    std::ofstream(path) << kPatches << body;
    return path;
  }

  ToolRun Mix(const std::string& args) {
    const std::string out = dir_ + "/out.txt", err = dir_ + "/err.txt";
    const std::string command = std::string(RNTUNE_PATH) + " mix " + args + " -I " + RAVELNOTE_TUNES_DIR + " >" +
                                out + " 2>" + err;
    const int status = std::system(command.c_str());
    ToolRun run;
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = Slurp(out);
    run.err = Slurp(err);
    return run;
  }

  std::string dir_;
};

// Shares of the spectrum: a 41 Hz sine alone puts nearly all its energy below 60 Hz and none near
// 4 kHz, so the sub targets and the top fail, and --check turns that into exit 1; a saw lead two
// octaves up moves the energy up. Catches bands or shares taken from the wrong bins, and --check
// that ignores (or always reports) a failed target.
TEST_F(RntuneMixCommandTest, BalanceAndSubFollowTheSpectrum) {
  const std::string sub = Source("sub", R"(tempo 120
channel 1 bass sine
section a bars 4
  bass E1 w | E1 w | E1 w | E1 w
end
)");
  ToolRun run = Mix(sub);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_GT(Figure(run.out, "below 60 Hz"), 90) << run.out;
  // E1 is 41.2 Hz: the window must not smear it below 40 Hz.
  EXPECT_LT(Figure(run.out, "below 40 Hz"), 10);
  EXPECT_THAT(run.out, HasSubstr("below 60 Hz: "));
  const double sub_top = Figure(run.out, "4k-1k");
  EXPECT_LT(sub_top, -9);
  EXPECT_THAT(run.out, HasSubstr("%) FAIL"));
  EXPECT_EQ(Mix(sub + " --check").exit_code, 1);

  const std::string bright = Source("bright", R"(tempo 120
channel 1 lead saw
section a bars 4
  lead A5 w | C6 w | E6 w | A5 w
end
)");
  run = Mix(bright);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_LT(Figure(run.out, "below 60 Hz"), 1) << run.out;
  // The fundamentals lie in the 1 kHz octave, the third and fourth harmonics in the 4 kHz one.
  EXPECT_NEAR(Figure(run.out, "4k-1k"), -10, 3) << run.out;
  EXPECT_GT(Figure(run.out, "4k-1k"), sub_top + 4);
  // A saw's harmonics fall 6 dB an octave in level, so their octave bands fall about 3 dB.
  EXPECT_NEAR(Figure(run.out, "slope 1-8 kHz"), -3, 2.5);
}

// Eight-bar sections: the same pad twice is marked alike, the pad with a new channel is not.
// Catches a table that never (or always) marks a repeat, and channels missing from a section.
TEST_F(RntuneMixCommandTest, SectionsMarkARepeatButNotANewChannel) {
  const std::string path = Source("sections", R"(tempo 240
channel 1 pad saw
channel 2 tone sine
pattern long
  A4 w
end
section a bars 8
  pad chord x8
end
section b bars 8
  pad chord x8
  tone long x8
end
song
  a a b
end
)");
  const ToolRun run = Mix(path);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::vector<std::string> rows = SectionRows(run.out);
  ASSERT_EQ(rows.size(), 3u) << run.out;
  EXPECT_THAT(rows[0], HasSubstr("1-8 "));
  EXPECT_THAT(rows[1], HasSubstr("9-16 =")) << run.out;
  EXPECT_THAT(rows[2], Not(HasSubstr("="))) << run.out;
  EXPECT_THAT(rows[2], HasSubstr("0:16.0"));
  EXPECT_THAT(rows[2], HasSubstr("pad tone"));
  EXPECT_THAT(run.out, HasSubstr("sections: 3, 1 like the one before"));
}

// A channel panned hard left from bar 17 (16 s at 240 BPM): the lean names that section's start
// and the side, the centred sections do not lean, and --to before it leaves no lean. Catches
// swapped sides, a lean reported at the wrong time, and --check that ignores a failed target.
TEST_F(RntuneMixCommandTest, AHardPannedChannelIsNamedAsALean) {
  const std::string path = Source("pan", R"(tempo 240
channel 1 pad saw
channel 2 left hardleft
patch hardleft extends sine
  pan 0
  osc1.level 0dB
end
pattern long
  A4 w
end
section a bars 8
  pad chord x8
end
section b bars 8
  pad chord x8
  left long x8
end
song
  a a b
end
)");
  ToolRun run = Mix(path);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("lean: 0:16.0 bars 17-24 ")) << run.out;
  EXPECT_THAT(run.out, HasSubstr("dB to the left"));
  EXPECT_THAT(run.out, Not(HasSubstr("lean: 0:00.0"))) << "the centred sections lean too";
  EXPECT_THAT(run.out, HasSubstr("leans: 1 FAIL"));
  EXPECT_EQ(Mix(path + " --check").exit_code, 1);
  EXPECT_EQ(Mix(path + " --to 15").exit_code, 0) << "the lean lies after --to";
  EXPECT_THAT(Mix(path + " --to 15").out, HasSubstr("leans: 0 PASS"));
}

// A kick against a held pad: 12 dB off the kick's patch takes its level at its hits down by
// several dB (less than 12: the mix it is measured against loses the kick too), and the pad's
// row is measured at the pad's own onsets. Catches stems taken from the wrong channel, windows
// that miss the onsets, and the backbeat target.
TEST_F(RntuneMixCommandTest, ADrumAtItsHitsFollowsItsLevel) {
  const auto tune = [&](const char* name, const char* volume) {
    return Source(name, std::string("tempo 120\nchannel 1 pad saw\nchannel 10 kick k note G1 drums\n") +
                            "patch k extends kick\n  volume " + volume + "\nend\n" + R"(
pattern beat grid 1/16
  kick x... x... x... x...
end
section a bars 4
  pad chord x4
  beat x4
end
)");
  };
  ToolRun loud = Mix(tune("loud", "0dB"));
  ToolRun soft = Mix(tune("soft", "-12dB"));
  ASSERT_EQ(loud.exit_code, 0) << loud.err;
  ASSERT_EQ(soft.exit_code, 0) << soft.err;
  const double a = HitMedian(loud.out, "kick"), b = HitMedian(soft.out, "kick");
  EXPECT_LE(a, 0.5) << loud.out;
  EXPECT_GT(a - b, 4) << loud.out << soft.out;
  EXPECT_LT(a - b, 12.5);
  EXPECT_THAT(loud.out, HasSubstr(" 16 "));  // four bars of four hits
  // The pad starts once a bar (a chord is one hit) and is louder at its onsets than the soft kick.
  EXPECT_FALSE(std::isnan(HitMedian(soft.out, "pad"))) << soft.out;
  EXPECT_THAT(soft.out, HasSubstr("(target at least -6) FAIL"));
}

// A hat on every other sixteenth for 24 bars over a pad, while a bend on another channel makes a
// moment of every tick: the sequencer keeps whole frames from moment to moment, so by the end its
// frames lie more than 50 ms before those of exact tick arithmetic. Every hit is the same, so the
// median lies near the loudest tenth; hits timed by the tempo alone miss the late ones.
TEST_F(RntuneMixCommandTest, HitsAreTakenOnTheFramesThePlayerPlaysThem) {
  const std::string path = Source("busy", R"(tempo 120
channel 1 pad saw
channel 2 wob quiet
channel 10 hat closedhat note F#2 drums
patch quiet extends sine
  volume -40dB
end
pattern ticks
  bend +1% r 1t bend -1% r 1t
end
pattern beat grid 1/16
  hat x.x. x.x. x.x. x.x.
end
section a bars 24
  pad chord x24
  wob C4 1t ticks x4600
  beat x24
end
)");
  const ToolRun run = Mix(path);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const size_t row = run.out.find("  hat ");
  ASSERT_NE(row, std::string::npos) << run.out;
  std::istringstream words(run.out.substr(row));
  std::string name;
  double hits = 0, median = 0, tenth = 0;
  ASSERT_TRUE(words >> name >> hits >> median >> tenth) << run.out;
  EXPECT_EQ(hits, 192);
  EXPECT_GT(median, tenth - 3) << run.out;
}

// The singer over a pad, singing every other bar: the share of the tune it sounds lies near half,
// and 12 dB more pad takes the singer's level against the band down by about 12 dB. Catches a
// gate that counts silence, band energies taken from the whole bus, and a share of the wrong
// length.
TEST_F(RntuneMixCommandTest, TheSingerAgainstTheBand) {
  const auto tune = [&](const char* name, const char* pad_level) {
    return Source(name, std::string("tempo 120\nchannel 1 pad p\nchannel 16 singer voice\n") +
                            "patch p extends saw\n  volume " + pad_level + "\nend\n" + R"(
pattern line
  sing "la la la la _" vel 100
  A3 q C4 q E4 q A3 q | r w
end
section a bars 8
  pad chord x8
  singer line x4
end
)");
  };
  const ToolRun quiet = Mix(tune("quiet", "-12dB"));
  const ToolRun loud = Mix(tune("loud", "0dB"));
  ASSERT_EQ(quiet.exit_code, 0) << quiet.err;
  const double share = Figure(quiet.out, "singer sounds");
  EXPECT_GT(share, 30) << quiet.out;
  EXPECT_LT(share, 60);
  const double drop = Figure(quiet.out, "singer") - Figure(loud.out, "singer");
  EXPECT_NEAR(drop, 12, 2) << quiet.out << loud.out;

  const ToolRun none = Mix(Source("none", "tempo 120\nchannel 1 pad saw\nsection a bars 2\n  pad chord x2\nend\n"));
  EXPECT_THAT(none.out, HasSubstr("singer: none"));
}

// Two tunes with the same progression in different keys (A minor, and C minor a minor third up)
// and the same drum bar share both; a third with other chords and another beat shares nothing
// with either. Catches chords compared as absolute pitches, keys read wrong, and drum grids
// compared by channel number instead of by step.
TEST_F(RntuneMixCommandTest, AcrossNamesWhatTunesShare) {
  const std::string body = R"(channel 1 pad saw
channel 10 kick kick note G1 drums
channel 11 snare snare note G3 drums
pattern beat grid 1/16
  kick   x... .... x.x. ....
  snare  .... x... .... x...
end
pattern chords
  [A2 A3 C4 E4] w | [D3 D4 F4 A4] w | [E2 E3 G#3 B3] w | [A2 A3 C4 E4] w |
end
section a bars 4
  pad chords
  beat x4
end
)";
  const std::string one = Source("one", "tempo 120\n" + body + "song\n  a x2\nend\n");
  // The same tune a minor third higher; the drums stay where they are.
  const std::string two = Source("two", "tempo 100\n" + body + "song\n  a +3\nend\n");
  const std::string other = Source("other", R"(tempo 120
channel 1 pad saw
channel 10 kick kick note G1 drums
pattern beat grid 1/16
  kick x... x... x... x...
end
pattern chords
  [D3 F#3 A3] w | [D3 F#3 A3] w | [G3 B3 D4] w | [A3 C#4 E4] w |
end
section a bars 4
  pad chords
  beat x4
end
)");
  ToolRun run = Mix("--across " + one + " " + two);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("one      A minor"));
  EXPECT_THAT(run.out, HasSubstr("two      C minor"));
  EXPECT_THAT(run.out, HasSubstr("  i iv V i\n    one bars 1, 5\n    two bars 1\n")) << run.out;
  EXPECT_THAT(run.out, HasSubstr("  kick x.......x.x..... | snare ....x.......x...\n    one bars 1-8\n"
                                 "    two bars 1-4\n"));

  run = Mix("--across " + one + " " + other);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("shared four-bar progressions (scale degrees from each tune's tonic; "
                                 "bars where each starts): 0\n"));
  EXPECT_THAT(run.out, HasSubstr("shared one-bar drum patterns (every drum lane of the bar): 0\n"));
  EXPECT_THAT(run.out, HasSubstr("shared drum lanes (one channel's bar, by the channel's name): 0\n"));
}

// Usage and file errors exit 2 and say why on stderr; nothing is printed on stdout.
TEST_F(RntuneMixCommandTest, UsageAndFileErrors) {
  const std::string ok = Source("ok", "channel 1 pad saw\nsection a bars 1\n  pad A3 w\nend\n");
  struct Case {
    std::string args, says;
  } cases[] = {
      {"", "no FILE"},
      {ok + " " + ok, "one FILE only"},
      {"--across " + ok, "two or more"},
      {"--across " + ok + " " + ok + " --check", "--across takes no"},
      {ok + " --from 3 --to 2", "--to must come after --from"},
      {ok + " --to x", "--to takes a time"},
      {ok + " --wide", "unknown option --wide"},
      {dir_ + "/missing.rtune", "missing.rtune"},
      {dir_ + "/missing.rnt", "cannot open"},
      {ok + " --from 30", "before --from"},
  };
  for (const Case& c : cases) {
    const ToolRun run = Mix(c.args);
    EXPECT_EQ(run.exit_code, 2) << c.args << "\n" << run.out << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.says)) << c.args;
    EXPECT_EQ(run.out, "") << c.args;
  }
}

}  // namespace
}  // namespace rn::tune
