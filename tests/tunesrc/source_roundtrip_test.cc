// `rntune source` on the blocks people have: the six tunes and MIDI files imported through the
// General MIDI bank. The written source must build the very same block, bar by bar in note
// values where they fit.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "smf.h"
#include "tune/writer.h"
#include "tunesrc/notation.h"
#include "tunesrc/source.h"

namespace rn::tunesrc {
namespace {

using namespace smf;

size_t LongestLine(const std::string& text) {
  std::istringstream lines(text);
  size_t longest = 0;
  for (std::string line; std::getline(lines, line);) longest = std::max(longest, line.size());
  return longest;
}

// Writes the tune's source and builds it: the block must come back byte for byte.
std::string BuildsBack(const tune::Tune& tune, const std::string& what) {
  std::vector<uint8_t> block;
  std::string why;
  EXPECT_TRUE(tune::WriteBlock(tune, &block, &why)) << what << ": " << why;
  const std::string source = DecompileTune(tune, what);
  CompileOptions options;
  options.allow_includes = false;
  Compiled again;
  Diagnostic error;
  if (!CompileText("written.rtune", source, options, &again, &error)) {
    ADD_FAILURE() << what << ": the written source does not build: " << error.Format();
    return source;
  }
  EXPECT_TRUE(again.block == block) << what << ": the written source builds another block";
  // A line a bar, a crowded bar going on over lines of its own: no line runs on for long.
  EXPECT_LT(LongestLine(source), 300u) << what;
  for (int c = 0; c < tune::kChannelCount; ++c)
    EXPECT_EQ(again.tune.channels[size_t(c)].notes, tune.channels[size_t(c)].notes) << what << ", channel " << c + 1;
  return source;
}

// The six tunes, as `rntune build` makes them.
TEST(SourceWriter, BuildsTheSixTunesBack) {
  CompileOptions options;
  options.include_dirs = {RAVELNOTE_TUNES_DIR};
  for (int n = 1; n <= 6; ++n) {
    const std::string path = std::string(RAVELNOTE_TUNES_DIR) + "/tune" + std::to_string(n) + ".rtune";
    Compiled built;
    Diagnostic error;
    ASSERT_TRUE(CompileFile(path, options, &built, &error)) << error.Format();
    BuildsBack(built.tune, path);
  }
}

Bytes Import(const Bytes& file, tune::Tune* t) {
  std::string error;
  EXPECT_TRUE(ImportMidi(file.data(), file.size(), Bank(), t, &error)) << error;
  return file;
}

Bytes On(int channel, int note, int velocity) { return {uint8_t(0x90 | channel), uint8_t(note), uint8_t(velocity)}; }
Bytes Off(int channel, int note) { return {uint8_t(0x80 | channel), uint8_t(note), 0}; }
Bytes Cc(int channel, int cc, int value) { return {uint8_t(0xB0 | channel), uint8_t(cc), uint8_t(value)}; }
Bytes TimeSignature(int numerator, int power) { return {0xFF, 0x58, 0x04, uint8_t(numerator), uint8_t(power), 24, 8}; }

// A key struck again on the tick the file releases it, the note-on written first (as sequencers
// and merged tracks do): the import lists the moment's releases first, as the compiler does, since
// the engine releases every voice of a key and the other order cuts the new note off as it starts.
// The written source then builds the block back.
TEST(SourceWriter, ImportReleasesAKeyBeforeStrikingItAgain) {
  tune::Tune t;
  Import(Smf(0, 480, {Track({{0, On(0, 60, 100)}, {0, On(0, 67, 80)}, {480, On(0, 60, 90)}, {0, Off(0, 60)},
                             {0, Off(0, 67)}, {480, Off(0, 60)}})}),
         &t);
  const std::vector<tune::NoteEvent> expected = {
      {0, 60, 100}, {0, 67, 80}, {22050, 60, 0}, {22050, 67, 0}, {22050, 60, 90}, {44100, 60, 0}};
  EXPECT_EQ(t.channels[0].notes, expected);
  BuildsBack(t, "struck again");
}

// Small files with what makes a block hard to say: each must build back.
TEST(SourceWriter, BuildsImportedFilesBack) {
  struct Case {
    const char* name;
    Bytes file;
  };
  const std::vector<Case> cases = {
      // A chord lifted by the pedal in another order than it was struck (the releases of a tick
      // come in the order their notes started), and a release no note-on asked for.
      {"pedal", Smf(0, 96, {Track({{0, Cc(0, 64, 127)}, {0, On(0, 67, 90)}, {0, On(0, 60, 90)}, {0, On(0, 64, 90)},
                                    {90, Off(0, 60)}, {0, Off(0, 64)}, {0, Off(0, 67)}, {6, Cc(0, 64, 0)},
                                    {0, Off(0, 50)}, {0, On(0, 62, 70)}, {96, Off(0, 62)}})})},
      // A note-on and its note-off on one tick, a key struck twice before its release, notes of
      // different lengths on one tick, and a note held past the file's end.
      {"no length", Smf(0, 480, {Track({{0, On(0, 60, 100)}, {0, Off(0, 60)}, {0, On(0, 62, 100)},
                                         {0, On(0, 62, 80)}, {0, On(0, 65, 70)}, {240, Off(0, 62)},
                                         {120, Off(0, 62)}, {0, Off(0, 65)}, {0, On(0, 72, 60)}})})},
      // Tempo and time changes: 3/4 for two bars, 6/8 from a bar line, a tempo change inside a
      // bar, a bar of 5/4 cut short by a change to 2/2 mid-bar.
      {"meter", Smf(1, 480, {Track({{0, Tempo(500000)}, {0, TimeSignature(3, 2)}, {2880, TimeSignature(6, 3)},
                                     {720, Tempo(400000)}, {720, TimeSignature(5, 2)}, {960, TimeSignature(2, 1)}}),
                             Track({{0, On(1, 48, 100)}, {1440, Off(1, 48)}, {0, On(1, 50, 100)}, {2000, Off(1, 50)},
                                    {2000, On(1, 52, 100)}, {1440, Off(1, 52)}})})},
      // The kit: two drums in one frame move a frame apart; a hit without length.
      {"kit", Smf(0, 96, {Track({{0, On(9, 36, 100)}, {0, On(9, 42, 80)}, {0, Off(9, 42)}, {48, Off(9, 36)},
                                  {0, On(9, 38, 90)}, {48, Off(9, 38)}})})},
  };
  for (const Case& c : cases) {
    tune::Tune t;
    Import(c.file, &t);
    BuildsBack(t, c.name);
  }
}

// A song as a sequencer writes it, made from a seed: several tracks on one or more channels,
// chords, legato and staccato notes, notes without length, the pedal, all notes off, program
// changes, controllers and bends, tempo and time changes (on bar lines and off them) and lyrics.
Bytes Song(uint32_t seed) {
  std::mt19937 rng(seed);
  auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  struct Event {
    uint32_t tick;
    Bytes bytes;
  };
  std::vector<std::vector<Event>> tracks(1);
  const int divisions[] = {96, 120, 192, 384, 480, 960};
  const int division = divisions[rnd(0, 5)];
  const uint32_t tempos[] = {500000, 468750, 600000, 652174, 400000, 545455};
  tracks[0].push_back({0, Tempo(tempos[rnd(0, 5)])});
  // Time signatures every source can say at every division the import picks.
  const int meters[][2] = {{4, 2}, {3, 2}, {6, 3}, {2, 1}, {5, 2}, {12, 3}};
  const int* meter = meters[rnd(0, 1) ? 0 : rnd(0, 5)];
  tracks[0].push_back({0, TimeSignature(meter[0], meter[1])});
  uint32_t bar = uint32_t(division * 4 * meter[0] >> meter[1]), end = 0;
  for (int b = rnd(2, 10); b > 0; --b) {
    if (end > 0 && rnd(0, 5) == 0) tracks[0].push_back({end, Tempo(tempos[rnd(0, 5)])});
    if (rnd(0, 9) == 0) tracks[0].push_back({end + uint32_t(rnd(1, int(bar) - 1)), Tempo(tempos[rnd(0, 5)])});
    if (end > 0 && rnd(0, 6) == 0) {
      meter = meters[rnd(0, 5)];
      tracks[0].push_back({end, TimeSignature(meter[0], meter[1])});
      bar = uint32_t(division * 4 * meter[0] >> meter[1]);
    }
    end += bar;
  }
  for (int k = rnd(1, 4); k > 0; --k) {
    std::vector<Event>& track = tracks.emplace_back();
    const int ch = rnd(0, 4) == 0 ? 9 : rnd(0, 15);
    if (rnd(0, 1)) track.push_back({0, {uint8_t(0xC0 | ch), uint8_t(rnd(0, 127))}});
    const uint32_t units[] = {uint32_t(division), uint32_t(division / 2), uint32_t(division / 4), uint32_t(division / 3)};
    const int unit = rnd(0, 4);
    int pitch = rnd(36, 84);
    for (uint32_t at = 0; at < end;) {
      const uint32_t step = units[unit == 4 ? rnd(0, 3) : unit];
      const int kind = rnd(0, 19);
      const uint32_t length = kind == 0 ? 0 : kind == 1 ? step : kind == 2 ? 2 * step : std::max<uint32_t>(1, step * uint32_t(rnd(30, 99)) / 100);
      for (int n = kind >= 17 ? rnd(2, 4) : 1; n > 0; --n) {
        const int p = std::clamp(pitch + n * rnd(3, 5), 0, 127);
        track.push_back({at, On(ch, p, rnd(1, 127))});
        track.push_back({at + length, rnd(0, 1) ? Off(ch, p) : On(ch, p, 0)});
      }
      if (rnd(0, 15) == 0) track.push_back({at, Cc(ch, 64, rnd(0, 1) ? 127 : 0)});
      if (rnd(0, 10) == 0) track.push_back({at + uint32_t(rnd(0, int(step))), {uint8_t(0xE0 | ch), uint8_t(rnd(0, 127)), uint8_t(rnd(0, 127))}});
      if (rnd(0, 10) == 0) track.push_back({at, Cc(ch, std::array{1, 7, 10, 11, 74, 91}[size_t(rnd(0, 5))], rnd(0, 127))});
      if (rnd(0, 30) == 0) track.push_back({at, {uint8_t(0xC0 | ch), uint8_t(rnd(0, 127))}});
      if (rnd(0, 40) == 0) track.push_back({at, Cc(ch, 123, 0)});
      pitch = std::clamp(pitch + rnd(-5, 5), 20, 100);
      at += step;
    }
  }
  if (rnd(0, 3) == 0) {  // the singer, with lyrics
    std::vector<Event>& track = tracks.emplace_back();
    for (uint32_t at = 0, n = 0; at < end; at += uint32_t(division / 2 * rnd(1, 3)), ++n) {
      const std::string syllable = std::array{"la", "li\r", "lo", "/da", "dei\n"}[size_t(rnd(0, 4))];
      Bytes lyric{0xFF, 0x05, uint8_t(syllable.size())};
      lyric.insert(lyric.end(), syllable.begin(), syllable.end());
      track.push_back({at, lyric});
      track.push_back({at, On(15, int(60 + n % 12), 90)});
      track.push_back({at + uint32_t(division / 2), Off(15, int(60 + n % 12))});
    }
  }
  std::vector<Bytes> out;
  for (std::vector<Event>& track : tracks) {
    std::stable_sort(track.begin(), track.end(), [](const Event& a, const Event& b) { return a.tick < b.tick; });
    std::vector<std::pair<uint32_t, Bytes>> deltas;
    uint32_t last = 0;
    for (const Event& e : track) deltas.push_back({e.tick - last, e.bytes}), last = e.tick;
    out.push_back(Track(deltas));
  }
  return Smf(1, uint16_t(division), out);
}

TEST(SourceWriter, BuildsSequencedSongsBack) {
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    tune::Tune t;
    Import(Song(seed), &t);
    BuildsBack(t, "song " + std::to_string(seed));
    if (HasFailure()) break;  // one song's report is enough
  }
}

// What a musician reads: a line a bar with bar lines where the compiler counts them, note values
// (dotted, triplets, ties of two) where they fit and ticks where none does, and rests of whole bars.
TEST(SourceWriter, WritesBarsInNoteValues) {
  const std::string head = "division 96\npatch p\nend\nchannel 1 a p\n";
  CompileOptions options;
  Compiled built;
  Diagnostic error;
  ASSERT_TRUE(CompileText("t.rtune",
                          head + "section s\n  a gate 50% C4 q. D4 e E4 q3 F4 q3 G4 q3 | r 3bars | "
                                 "gate 100% A4 h+e r e B4 e. r s | time 3/4 C5 h.\nend\n",
                          options, &built, &error))
      << error.Format();
  const std::string source = BuildsBack(built.tune, "bars");
  const size_t at = source.find("pattern ch1_part\n");
  ASSERT_NE(at, std::string::npos) << source;
  EXPECT_EQ(source.substr(at, source.find("end\n", at) - at),
            "pattern ch1_part\n"
            "  gate 50% C4 q. D4 e E4 q3 F4 q3 G4 q3 |\n"
            "  r 3bars |\n"
            "  gate 100% A4 h+e r e gate 75% B4 q |\n"
            "  time 3/4 gate 100% C5 h.\n")
      << source;
}

TEST(Notation, NamesDurations) {
  struct Case {
    int64_t ticks, division;
    const char* name;
  };
  const std::vector<Case> cases = {
      {96, 96, "q"},          {144, 96, "q."},   {64, 96, "q3"},     {6, 96, "1/64"},  {120, 96, "q+s"},
      {1152, 96, "w.+w."},    {97, 96, "97t"},   {0, 96, "0t"},      {33, 96, "33t"},  {22050, 22050, "q"},
      {5512, 22050, "5512t"}, {4, 1, "w"},       {3, 1, "h."},       {5, 1, "w+q"},
      {4000000000, 96, "999999999t+999999999t+999999999t+999999999t+4t"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DurationName(c.ticks, c.division), c.name) << c.ticks << " at " << c.division;
    int64_t back = 0;
    bool tie = false;
    std::string why;
    ASSERT_EQ(ParseDuration(c.name, c.division, 4 * c.division, &back, &tie, &why), DurationStatus::kDuration) << c.name;
    EXPECT_EQ(back, c.ticks) << c.name;
  }
}

}  // namespace
}  // namespace rn::tunesrc
