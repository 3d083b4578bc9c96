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
#include "smf.h"
#include "tunesrc/source.h"

namespace rn::tunesrc {
namespace {

using namespace smf;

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
                              {0, {0x80, 64, 0}}});  // a key not held: the release ends nothing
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
      {890, "b0 02 1e e0 00 50 fd "},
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

// A patch file in the bank's manner: a piano of range 2 (the default), a lead of range 24, a
// mono bass, a four-voice organ, and a small kit.
Compiled Mapped(const std::string& extra = "") {
  Compiled c;
  Diagnostic error;
  EXPECT_TRUE(CompileText("mapped.rtune",
                          "patch piano\nend\npatch lead\n  bend.range 24\nend\n"
                          "patch bass\n  polyphony mono\nend\npatch organ\n  polyphony 4\nend\n"
                          "patch kick\nend\npatch hat\n  choke 1\nend\n"
                          "midi 0 piano\nmidi 1 lead\nmidi 2 bass\nmidi 3 organ\n"
                          "midi drum 36 kick n31 50%\nmidi drum 42 hat\nmidi drum 46 hat n62\n"
                          "midi controller 93 delay 0\nmidi controller 94 off\n" + extra,
                          {}, &c, &error))
      << error.Format();
  return c;
}

struct Imported {
  tune::Tune tune;
  MidiImportReport report;
};
Imported Import(const Bytes& file, const Compiled& patches) {
  Imported out;
  std::string error;
  EXPECT_TRUE(ImportMidi(file.data(), file.size(), patches, &out.tune, &error, &out.report)) << error;
  return out;
}
// Division 441 at 120 BPM: a tick lasts 500,000 / 441 us, 50 frames.
constexpr uint16_t kDiv = 441;
uint32_t Frame(uint32_t tick) { return tick * 50; }

// The sustain pedal holds releases back to the pedal's release; a key struck again under the
// pedal lets its held note go first; notes held when the file ends are released there.
TEST(MidiImport, SustainPedalHoldsReleasesUntilItIsLifted) {
  const Bytes file = Smf(0, kDiv, {Track({{0, {0xB0, 64, 127}},
                                          {0, {0x90, 60, 100}},
                                          {10, {0x80, 60, 0}},   // held by the pedal
                                          {0, {0x90, 64, 100}},
                                          {10, {0x80, 64, 0}},   // held
                                          {10, {0x90, 64, 90}},  // struck again: the held one goes here
                                          {10, {0xB0, 64, 0}},   // lifted: 60 goes, 64 still down
                                          {10, {0x80, 64, 0}},
                                          {10, {0x90, 67, 100}}})});  // never released
  const auto notes = Import(file, Mapped()).tune.channels[0].notes;
  const std::vector<tune::NoteEvent> expected = {
      {Frame(0), 60, 100}, {Frame(10), 64, 100}, {Frame(30), 64, 0}, {Frame(30), 64, 90},
      {Frame(40), 60, 0},  {Frame(50), 64, 0},   {Frame(60), 67, 100}, {Frame(60) + 1, 67, 0}};  // a note lasts a frame at least
  EXPECT_EQ(notes, expected);
}

// The file's bend range (RPN 0: 12 semitones and 50 cents here) over the patch's: on the piano's
// 2 semitones a quarter bend wants 3.125 semitones and stops at the top; on the lead's 24 it is
// 3.125 / 24 of the way. A program change re-scales the bend that is in force; data entry for
// another parameter (RPN 1, an NRPN) changes nothing.
TEST(MidiImport, ScalesBendsFromTheFilesRangeToThePatchs) {
  const Bytes file = Smf(0, kDiv, {Track({{0, {0xB0, 101, 0}},
                                          {0, {0xB0, 100, 0}},
                                          {0, {0xB0, 6, 12}},
                                          {0, {0xB0, 38, 50}},
                                          {0, {0xB0, 100, 1}},  // fine tuning: not ours
                                          {0, {0xB0, 6, 40}},
                                          {0, {0xB0, 99, 0}},   // an NRPN
                                          {0, {0xB0, 6, 2}},
                                          {0, {0x90, 60, 100}},
                                          {10, {0xE0, 0x00, 0x50}},  // 10240: +1/4
                                          {10, {0xC0, 1}},
                                          {10, {0xE0, 0x00, 0x40}},  // centre
                                          {0, {0x80, 60, 0}}})});
  const auto bends = Import(file, Mapped()).tune.channels[0].pitch_bends;
  const int lead = int(std::lround(8192 + 2048 * 12.5 / 24));
  const std::vector<tune::PitchBendEvent> expected = {
      {Frame(10), 127, 127}, {Frame(20), uint8_t(lead & 127), uint8_t(lead >> 7)}, {Frame(30), 0, 64}};
  EXPECT_EQ(bends, expected);
}

// Channel 10 plays the kit: each key its drum, note and level; two drums struck together sound a
// frame apart, each after its own program change; a key the kit leaves out is not played and is
// counted; the channel's program changes are ignored.
TEST(MidiImport, PlaysChannelTenAsTheKit) {
  const Bytes file = Smf(0, kDiv, {Track({{0, {0xC9, 5}},
                                          {0, {0x99, 36, 100}},
                                          {0, {0x99, 42, 80}},
                                          {0, {0x99, 46, 80}},  // the same drum: the same frame
                                          {0, {0x99, 50, 80}},  // not in the kit
                                          {5, {0x89, 36, 0}},
                                          {0, {0x89, 42, 0}},
                                          {0, {0x89, 46, 0}},
                                          {0, {0x89, 50, 0}},
                                          {5, {0x99, 42, 70}}})});
  const Imported in = Import(file, Mapped());
  const tune::ChannelEvents& kit = in.tune.channels[9];
  ASSERT_EQ(in.tune.patches.size(), 2u);  // only the drums played: kick, hat
  const std::vector<tune::ProgramEvent> programs = {{0, 0}, {1, 1}};
  EXPECT_EQ(kit.programs, programs);
  const std::vector<tune::NoteEvent> notes = {{0, 31, 50},        {1, 42, 80},        {1, 62, 80},
                                              {Frame(5), 31, 0},  {Frame(5), 42, 0},  {Frame(5), 62, 0},
                                              {Frame(10), 42, 70}, {Frame(10) + 1, 42, 0}};
  EXPECT_EQ(kit.notes, notes);
  EXPECT_EQ(in.report.unmapped_drums, 1);
  // Without a kit in the patch file, channel 10 plays by program as before.
  const tune::Tune plain = Import(file, Patches()).tune;
  EXPECT_EQ(plain.channels[9].notes[0].note, 36);
}

// The voices the synthesizer will steal: a patch's polyphony on its channel, 64 in all; a mono
// patch glides and steals nothing.
TEST(MidiImport, CountsTheNotesThatStealAHeldVoice) {
  struct Case {
    const char* name;
    uint8_t program;
    int channels, notes_each;
    int64_t stolen;
    int most;
  };
  const std::vector<Case> cases = {
      {"organ, four voices, six notes", 3, 1, 6, 2, 4},
      {"mono bass, six notes", 2, 1, 6, 0, 1},
      {"piano, sixteen voices, sixteen notes", 0, 1, 16, 0, 16},
      {"lead on five channels, 14 notes each: 70 of 64", 1, 5, 14, 6, 64},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<uint32_t, Bytes>> events;
    for (int ch = 0; ch < c.channels; ++ch) events.push_back({0, {uint8_t(0xC0 + ch), c.program}});
    for (int ch = 0; ch < c.channels; ++ch)
      for (int n = 0; n < c.notes_each; ++n) events.push_back({1, {uint8_t(0x90 + ch), uint8_t(40 + n), 100}});
    for (int ch = 0; ch < c.channels; ++ch)
      for (int n = 0; n < c.notes_each; ++n) events.push_back({1, {uint8_t(0x80 + ch), uint8_t(40 + n), 0}});
    const MidiImportReport report = Import(Smf(0, kDiv, {Track(events)}), Mapped()).report;
    EXPECT_EQ(report.stolen, c.stolen) << c.name;
    EXPECT_EQ(report.max_voices, c.most) << c.name;
    EXPECT_EQ(report.notes, c.channels * c.notes_each) << c.name;
  }
}

// Controllers as the patch file maps them, starting at its initial values; bank select moves
// nothing; channel 16 without lyrics moves to a free channel instead of the singer.
TEST(MidiImport, MapsControllersAndMovesAnUnsungChannelSixteen) {
  const Bytes file = Smf(0, kDiv, {Track({{0, {0xB0, 0, 1}},    // bank select
                                          {0, {0xB0, 93, 70}},  // chorus: our 6
                                          {0, {0xB0, 94, 20}},  // celeste: off
                                          {0, {0x90, 60, 100}},
                                          {0, {0x9F, 48, 100}},
                                          {0, {0x91, 50, 100}},
                                          {10, {0x80, 60, 0}},
                                          {0, {0x8F, 48, 0}},
                                          {0, {0x81, 50, 0}}})});
  const Imported in = Import(file, Mapped("midi controller 91 reverb 40\n"));
  const tune::ChannelEvents& first = in.tune.channels[0];
  for (int k = 0; k < tune::kControllerCount; ++k) {
    const std::vector<tune::ControllerEvent> expected =
        k == 4 ? std::vector<tune::ControllerEvent>{{0, 40}} : k == 5 ? std::vector<tune::ControllerEvent>{{0, 70}} : std::vector<tune::ControllerEvent>{};
    EXPECT_EQ(first.controllers[size_t(k)], expected) << "controller " << k + 1;
  }
  EXPECT_EQ(in.tune.channels[1].controllers[5], (std::vector<tune::ControllerEvent>{{0, 0}}));  // initial 0
  EXPECT_EQ(in.report.channel16_to, 2);
  EXPECT_TRUE(in.tune.channels[15].notes.empty());
  ASSERT_EQ(in.tune.channels[2].notes.size(), 2u);
  EXPECT_EQ(in.tune.channels[2].notes[0].note, 48);
}

// The `midi` lines: a drum key, controllers, and what is refused.
TEST(MidiImport, ReadsTheMidiLinesAndRefusesBadOnes) {
  const Compiled c = Mapped("midi drum 36 piano C2 120%\nmidi controller 1 off\nmidi default lead\n");
  EXPECT_TRUE(c.midi_kit);
  EXPECT_EQ(c.midi_patch_names[size_t(c.midi_drums[36].patch)], "piano");  // the later line wins
  EXPECT_EQ(c.midi_drums[36].note, 36);
  EXPECT_EQ(c.midi_drums[36].level, 120);
  EXPECT_EQ(c.midi_drums[42].note, 42);  // the key itself unless given
  EXPECT_EQ(c.midi_drums[50].patch, -1);
  EXPECT_EQ(c.midi_controllers[1].ours, -1);
  EXPECT_EQ(c.midi_controllers[7].ours, 6);  // the default table stays
  EXPECT_EQ(c.midi_controllers[93].ours, 5);
  EXPECT_EQ(c.midi_controllers[93].initial, 0);
  EXPECT_EQ(c.midi_patch_names[size_t(c.midi_default)], "lead");
  EXPECT_TRUE(c.tune.patches.empty());  // mapped patches are not the source's own programs

  const std::vector<std::pair<std::string, std::string>> bad = {
      {"midi drum 128 piano", "a drum key"},
      {"midi drum 36", "expected 'midi PROGRAM PATCH'"},
      {"midi drum 36 piano C2 0%", "1% .. 400%"},
      {"midi drum 36 piano loud", "expected a note (C2, n36) or a level"},
      {"midi drum 36 nosuch", "unknown patch 'nosuch'"},
      {"midi controller 64 modulation", "read by the import itself"},
      {"midi controller 93 chorus", "unknown controller 'chorus'"},
      {"midi controller 93 delay 128", "a controller value"},
      {"midi 200 piano", "a MIDI program"},
  };
  for (const auto& [line, reason] : bad) {
    Compiled out;
    Diagnostic error;
    EXPECT_FALSE(CompileText("bad.rtune", "patch piano\nend\n" + line + "\n", {}, &out, &error)) << line;
    EXPECT_NE(error.message.find(reason), std::string::npos) << line << ": " << error.Format();
  }
}

// A patch file laid over the bank replaces the programs, drum keys and controllers it maps and
// keeps the rest.
TEST(MidiImport, OverridesTheBankByProgramAndDrumKey) {
  Compiled bank = Mapped();
  Compiled over;
  Diagnostic error;
  ASSERT_TRUE(CompileText("over.rtune", "patch mine\n  osc1.wave pulse\nend\nmidi 1 mine\nmidi drum 42 mine n70\n"
                          "midi controller 91 reverb 20\n", {}, &over, &error)) << error.Format();
  OverlayMidiMap(over, &bank);
  EXPECT_EQ(bank.midi_patch_names[size_t(bank.midi_programs[1])], "mine");
  EXPECT_EQ(bank.midi_patch_names[size_t(bank.midi_programs[0])], "piano");
  EXPECT_EQ(bank.midi_patch_names[size_t(bank.midi_drums[42].patch)], "mine");
  EXPECT_EQ(bank.midi_drums[42].note, 70);
  EXPECT_EQ(bank.midi_patch_names[size_t(bank.midi_drums[46].patch)], "hat");
  EXPECT_EQ(bank.midi_controllers[91].initial, 20);
  EXPECT_EQ(bank.midi_controllers[93].initial, 0);
  EXPECT_EQ(bank.midi_controllers[74].ours, 1);
}

}  // namespace
}  // namespace rn::tunesrc
