// MIDI import against small Standard MIDI Files written here: every event on the frame standard
// MIDI timing gives (within one), running status, several tracks, lyrics, and broken files.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "tune/block.h"
#include "tune/sequencer.h"
#include "tune/writer.h"
#include "tunesrc/source.h"

namespace rn::tunesrc {
namespace {

using Bytes = std::vector<uint8_t>;

void Be(Bytes& b, uint32_t v, int n) {
  for (int i = n - 1; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}
void Vlq(Bytes& b, uint32_t v) {
  Bytes tmp{uint8_t(v & 0x7f)};
  while (v >>= 7) tmp.insert(tmp.begin(), uint8_t(0x80 | (v & 0x7f)));
  b.insert(b.end(), tmp.begin(), tmp.end());
}
Bytes Smf(int format, uint16_t division, const std::vector<Bytes>& tracks) {
  Bytes b{'M', 'T', 'h', 'd'};
  Be(b, 6, 4), Be(b, uint32_t(format), 2), Be(b, uint32_t(tracks.size()), 2), Be(b, division, 2);
  for (const Bytes& t : tracks) {
    b.insert(b.end(), {'M', 'T', 'r', 'k'});
    Be(b, uint32_t(t.size()), 4);
    b.insert(b.end(), t.begin(), t.end());
  }
  return b;
}
// A track from (delta, bytes) pairs, ended by End of Track.
Bytes Track(const std::vector<std::pair<uint32_t, Bytes>>& events) {
  Bytes t;
  for (const auto& [delta, bytes] : events) Vlq(t, delta), t.insert(t.end(), bytes.begin(), bytes.end());
  t.insert(t.end(), {0x00, 0xFF, 0x2F, 0x00});
  return t;
}
Bytes Tempo(uint32_t us) { return {0xFF, 0x51, 0x03, uint8_t(us >> 16), uint8_t(us >> 8), uint8_t(us)}; }

Compiled Patches() {
  Compiled c;
  Diagnostic error;
  EXPECT_TRUE(CompileText("patches.rtune",
                          "patch piano\nend\npatch organ\n  osc1.wave pulse\nend\npatch voice\nend\n"
                          "midi 0 piano\nmidi 5 organ\nmidi default voice\n",
                          {}, &c, &error))
      << error.Format();
  return c;
}

struct Moment {
  uint64_t frame;
  std::string bytes;
};
// The block's moments as `rntune dump` prints them.
std::vector<Moment> Dump(const tune::Tune& t) {
  Bytes block;
  std::string error;
  EXPECT_TRUE(tune::WriteBlock(t, &block, &error)) << error;
  tune::Block b;
  EXPECT_TRUE(tune::ReadBlock(block.data(), block.size(), &b, &error)) << error;
  auto sequencer = std::make_unique<tune::Sequencer>();
  sequencer->Start(b);
  std::vector<Moment> out;
  tune::Moment m;
  while (sequencer->Next(&m)) {
    std::string s;
    char hex[4];
    for (uint32_t i = 0; i < m.size; ++i) std::snprintf(hex, sizeof hex, "%02x ", m.bytes[i]), s += hex;
    out.push_back({m.frame, s});
  }
  return out;
}

// Standard MIDI timing: seconds through the tempo map, as a reference in doubles.
double Seconds(uint64_t tick, const std::vector<std::pair<uint64_t, uint32_t>>& tempo_map, double division) {
  double s = 0;
  uint64_t at = 0;
  uint32_t tempo = 500000;
  for (const auto& [t, us] : tempo_map) {
    if (t >= tick) break;
    s += double(t - at) * tempo / division / 1e6;
    at = t, tempo = us;
  }
  return s + double(tick - at) * tempo / division / 1e6;
}

// Type 1, three tracks: a tempo map that changes in the middle of a held note, notes in running
// status (a note-on of velocity 0 releasing), a program change, a controller and a bend, and a
// second channel's track.
TEST(MidiImport, LandsEveryEventOnItsStandardFrame) {
  const Bytes tempo_track = Track({{0, Tempo(500000)}, {300, Tempo(350000)}, {500, Tempo(612345)}});
  const Bytes melody = Track({{0, {0xC0, 5}},
                              {0, {0x90, 60, 100}},
                              {450, {62, 90}},  // running status
                              {100, {60, 0}},   // a release by velocity 0
                              {333, {62, 0}},
                              {7, {0xB0, 74, 30}},
                              {0, {0xE0, 0x00, 0x50}},
                              {0, {0x80, 64, 0}}});
  const Bytes bass = Track({{240, {0x91, 36, 80}}, {1000, {0x81, 36, 0}}});
  const Bytes file = Smf(1, 480, {tempo_track, melody, bass});
  tune::Tune t;
  std::string error;
  ASSERT_TRUE(ImportMidi(file.data(), file.size(), Patches(), &t, &error)) << error;
  const std::vector<std::pair<uint64_t, uint32_t>> map = {{0, 500000}, {300, 350000}, {800, 612345}};
  const std::vector<std::pair<uint64_t, std::string>> expected = {
      {0, "c0 01 90 3c 64 fd "},       // MIDI program 5 is our program 1 (organ)
      {240, "91 24 50 fd "},           // channel 2 plays MIDI program 0 (piano): our 0, no change
      {450, "90 3e 5a fd "},
      {550, "90 3c 00 fd "},
      {883, "90 3e 00 fd "},
      {890, "b0 02 1e e0 00 50 90 40 00 fd "},
      {1240, "91 24 00 fd "},
  };
  const auto moments = Dump(t);
  ASSERT_EQ(moments.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const double frame = Seconds(expected[i].first, map, 480) * 44100;
    EXPECT_LE(std::fabs(double(moments[i].frame) - frame), 1.0) << "tick " << expected[i].first;
    EXPECT_EQ(moments[i].bytes, expected[i].second) << "tick " << expected[i].first;
  }
}

// Lyrics of the singer's track become texts, one a line, selected where each line starts.
TEST(MidiImport, LyricsOnTheSingersChannelBecomeSpeechTexts) {
  auto lyric = [](const std::string& s) {
    Bytes b{0xFF, 0x05, uint8_t(s.size())};
    b.insert(b.end(), s.begin(), s.end());
    return b;
  };
  const Bytes singer = Track({{0, lyric("hE-")}, {0, {0x9F, 57, 100}}, {96, lyric("lo\r")}, {0, {0x8F, 57, 0}},
                              {0, {0x9F, 59, 100}}, {96, lyric("la")}, {0, {0x8F, 59, 0}}, {0, {0x9F, 60, 100}},
                              {96, {0x8F, 60, 0}}});
  const Bytes other = Track({{0, lyric("not sung")}, {0, {0x90, 40, 100}}, {10, {0x80, 40, 0}}});
  const Bytes file = Smf(1, 96, {other, singer});
  tune::Tune t;
  std::string error;
  ASSERT_TRUE(ImportMidi(file.data(), file.size(), Patches(), &t, &error)) << error;
  EXPECT_EQ(t.texts, (std::vector<std::string>{"hE- lo", "la"}));
  const auto& select = t.channels[15].controllers[3];
  ASSERT_EQ(select.size(), 2u);
  EXPECT_EQ(select[0].tick, 0u);
  EXPECT_EQ(select[1].tick, 44100u);  // two quarter notes at 120 BPM; ticks count frames
}

// Lyrics past the speech block's 8,191 bytes were stored and then read as no texts at all; notes
// stacked 200,000 deep on one pitch were released one erase at a time (quadratic: 20 s).
TEST(MidiImport, RefusesLyricsPastTheLimitAndPairsStackedNotes) {
  std::vector<std::pair<uint32_t, Bytes>> events;
  for (int k = 0; k < 50; ++k) {
    std::string line = std::string(188, 'a') + char('A' + k) + "\r";
    Bytes b{0xFF, 0x05};
    Vlq(b, uint32_t(line.size()));
    b.insert(b.end(), line.begin(), line.end());
    events.push_back({0, b});
    events.push_back({0, {0x9F, 60, 100}});
    events.push_back({96, {0x8F, 60, 0}});
  }
  Bytes file = Smf(0, 96, {Track(events)});
  tune::Tune t;
  std::string error;
  EXPECT_FALSE(ImportMidi(file.data(), file.size(), Patches(), &t, &error));
  EXPECT_NE(error.find("9704 bytes of texts; a tune holds at most 8,191"), std::string::npos) << error;

  constexpr int kStacked = 200000;
  events.clear();
  for (int k = 0; k < kStacked; ++k) events.push_back({1, {0x90, 60, 100}});
  for (int k = 0; k < kStacked; ++k) events.push_back({1, {0x80, 60, 0}});
  file = Smf(0, 96, {Track(events)});
  ASSERT_TRUE(ImportMidi(file.data(), file.size(), Patches(), &t, &error)) << error;
  ASSERT_EQ(t.channels[0].notes.size(), size_t(2 * kStacked));
  int offs = 0;
  for (const tune::NoteEvent& n : t.channels[0].notes) offs += n.velocity == 0;
  EXPECT_EQ(offs, kStacked);
}

// Broken and hostile files: a clear reason with the byte offset, never a crash.
TEST(MidiImport, RefusesBrokenFilesWithTheirOffset) {
  const Bytes good = Smf(0, 96, {Track({{0, {0x90, 60, 100}}, {96, {0x80, 60, 0}}})});
  Bytes truncated(good.begin(), good.end() - 6);
  Bytes long_chunk = good;
  long_chunk[21] = 0x7f;  // the track claims more bytes than the file has
  Bytes no_status = Smf(0, 96, {Track({{0, {60, 100}}})});
  Bytes data_byte = Smf(0, 96, {Track({{0, {0x90, 200, 100}}})});
  Bytes long_vlq = Smf(0, 96, {Bytes{0x81, 0x82, 0x83, 0x84, 0x05, 0x90, 60, 100}});
  Bytes format2 = good;
  format2[9] = 2;
  Bytes unmapped = Smf(0, 96, {Track({{0, {0xC0, 9}}, {0, {0x90, 60, 100}}, {96, {0x80, 60, 0}}})});
  Compiled no_default;
  Diagnostic diag;
  ASSERT_TRUE(CompileText("p.rtune", "patch a\nend\nmidi 0 a\n", {}, &no_default, &diag));
  struct Case {
    const char* name;
    Bytes bytes;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"not a MIDI file", Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "offset 0: not a Standard MIDI File"},
      {"truncated", truncated, "offset 18: a chunk of"},
      {"chunk past the end", long_chunk, "offset 18: a chunk of"},
      {"data byte without status", no_status, "offset 23: a data byte with no status"},
      {"data byte above 127", data_byte, "offset 24: a data byte above 127"},
      {"five-byte delta", long_vlq, "offset 22: a delta time is longer than four bytes"},
      {"format 2", format2, "offset 8: format 2"},
      {"empty", Bytes{}, "offset 0: the file ends inside the header chunk"},
  };
  for (const Case& c : cases) {
    tune::Tune t;
    std::string error;
    EXPECT_FALSE(ImportMidi(c.bytes.data(), c.bytes.size(), Patches(), &t, &error)) << c.name;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
  }
  tune::Tune t;
  std::string error;
  EXPECT_FALSE(ImportMidi(unmapped.data(), unmapped.size(), no_default, &t, &error));
  EXPECT_NE(error.find("MIDI program 9"), std::string::npos) << error;
}

}  // namespace
}  // namespace rn::tunesrc
