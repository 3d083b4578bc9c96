// The source compiler: its errors (with line and column), the validity rules it refuses, the
// units it converts, its bytes for one small source, and the way back through the source writer.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "synth/params.h"
#include "tune/block.h"
#include "tunesrc/source.h"

namespace rn::tunesrc {
namespace {

CompileOptions Options() { return {{RAVELNOTE_TUNES_DIR}}; }

bool Compile(const std::string& text, Compiled* out, Diagnostic* error) {
  return CompileText("t.rtune", text, Options(), out, error);
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string s;
  char b[4];
  for (uint8_t v : bytes) std::snprintf(b, sizeof b, "%02x", v), s += b;
  return s;
}

// A channel with a patch, so that the cases below fail for their own reason only.
const std::string kHead = "patch p\nend\nchannel 1 a p\n";

struct Malformed {
  const char* name;
  std::string text;
  int line, column;
  const char* reason;  // a part of the message
};

void ExpectRefused(const std::vector<Malformed>& cases) {
  for (const Malformed& c : cases) {
    Compiled out;
    Diagnostic error;
    EXPECT_FALSE(Compile(c.text, &out, &error)) << c.name;
    EXPECT_EQ(error.line, c.line) << c.name << ": " << error.Format();
    EXPECT_EQ(error.column, c.column) << c.name << ": " << error.Format();
    EXPECT_NE(error.message.find(c.reason), std::string::npos) << c.name << ": " << error.Format();
  }
}

TEST(SourceCompiler, RefusesMalformedSourcesNamingLineAndColumn) {
  const std::vector<Malformed> cases = {
      {"unknown statement", "tmepo 120\n", 1, 1, "unknown statement"},
      {"tempo without value", "tempo\n", 1, 1, "expected 'tempo BPM'"},
      {"tempo out of range", "tempo 5\n", 1, 7, "outside"},
      {"open string", "text \"la la\n", 1, 6, "closing quote"},
      {"unknown parameter", "patch q\n  filter1.cutof 300Hz\nend\n", 2, 3, "unknown patch parameter"},
      {"value beyond the curve", "patch q\n  filter1.cutoff 30kHz\nend\n", 2, 18, "outside"},
      {"wrong unit", "patch q\n  env1.attack 300Hz\nend\n", 2, 15, "takes"},
      {"byte above 127", "patch q\n  volume 200\nend\n", 2, 10, "0..127"},
      {"unknown word for a choice", "patch q\n  osc1.wave sawtooth\nend\n", 2, 13, "saw, pulse"},
      {"block without end", "pattern x1\n  A4 q\n", 1, 1, "without its 'end'"},
      {"block inside a block", "pattern x1\n  A4 q\npattern x2\nend\n", 3, 1, "'end' missing"},
      {"extends itself", "patch q extends r\nend\npatch r extends q\nend\n", 1, 7, "extends itself"},
      {"defined twice", kHead + "pattern x1\nend\npattern x1\nend\n", 6, 9, "defined twice"},
      {"misplaced bar line", kHead + "section m\n  a A4 q |\nend\n", 5, 10, "bar line 96 ticks into bar 1"},
      {"unknown word", kHead + "section m\n  a A4 q chrous\nend\n", 5, 10, "unknown word 'chrous'"},
      {"duration first", kHead + "section m\n  a q\nend\n", 5, 5, "a duration follows"},
      {"note without duration", kHead + "section m\n  a A4\nend\n", 5, 5, "needs a duration"},
      {"transposed past 127", kHead + "pattern hi\n  G9 q\nend\nsection m\n  a hi +12\nend\n", 5, 3, "outside 0..127"},
      {"pattern plays itself", kHead + "pattern x1\n  x1\nend\nsection m\n  a x1\nend\n", 4, 9, "plays itself"},
      {"grid lane of no channel", kHead + "pattern g grid 1/16\n  kik x...\nend\nsection m\n  g\nend\n", 5, 3, "unknown channel 'kik'"},
      {"line past the section", kHead + "section m bars 1\n  a A4 w A4 w\nend\n", 5, 3, "past the section's 1 bars"},
      {"triplet of no whole tick", "division 4\n" + kHead + "section m\n  a A4 1/32\nend\n", 6, 8, "no whole number of ticks"},
      {"singing off channel 16", kHead + "section m\n  a sing \"la\" A4 q\nend\n", 5, 5, "only channel 16"},
      {"chord without bracket", kHead + "section m\n  a [A4 C5 q\nend\n", 5, 12, "not a note in a chord"},
      {"unknown section in the song", kHead + "section m\n  a A4 q\nend\nsong\n  m mm\nend\n", 8, 5, "unknown section 'mm'"},
      {"missing include", "include \"nowhere.rtune\"\n", 1, 9, "cannot find the included file 'nowhere.rtune' (looked in ./, " RAVELNOTE_TUNES_DIR "/)"},
      {"controller value", kHead + "section m\n  a cc brightness 300 A4 q\nend\n", 5, 19, "outside 0..127"},
      // The singer skipped what it did not know: "Hello" sang "ello", "wOrld," "wOrld".
      {"unknown sound in a text", "text \"hE-lo wOrld,\"\n", 1, 6, "',' at character 12 of the text is no sound"},
      {"capital H in a sung text", "patch v\nend\nchannel 16 sg v\nsection m\n  sg sing \"Hel-lo\" A4 q A4 q\nend\n", 5, 11,
       "'H' at character 1"},
      {"a syllable of 17 sounds", "text \"la strstrstrstrstrstra\"\n", 1, 6, "syllable at character 4 of the text has more than 16"},
  };
  ExpectRefused(cases);
}

// Sources that parse but would make a block breaking a validity rule: the compiler refuses them,
// naming the rule and the line of the event that breaks it.
TEST(SourceCompiler, RefusesBlocksThatBreakARuleAtTheirEvent) {
  std::string wide_chord = "channel 1 a p\npatch p\nend\npattern all\n  [";
  for (int n = 0; n < 128; ++n) wide_chord += "n" + std::to_string(n) + " ";
  wide_chord += "] q\nend\nsection m\n";
  for (int c = 1; c <= 16; ++c) wide_chord += "  ch" + std::to_string(c) + " all\n";
  wide_chord += "end\n";
  const std::vector<Malformed> cases = {
      {"rule 8: notes before any patch", "channel 2 b\nsection m\n  b r q A4 q\nend\n", 3, 9, "rule 8"},
      {"rule 9: a text that is not there",
       "text \"la\"\npatch v\nend\nchannel 16 sv v\nsection m\n  sv A4 q cc pan 5 A4 q\nend\n", 6, 14, "rule 9"},
      {"rule 10: a moment too long to send", wide_chord, 5, 3, "rule 10"},
      {"rule 11: a gap of more than 2^32 frames",
       "division 1\ntempo 9739154us\n" + kHead + "section m\n  a A4 16000000t A4 q\nend\n", 7, 5, "rule 11"},
  };
  ExpectRefused(cases);
}

// Values in musical units become the bytes the synthesizer's curves give them.
TEST(SourceCompiler, ConvertsUnitsThroughTheSynthesizersCurves) {
  struct Case {
    const char* line;
    int slot;
    int byte;
  };
  const Case cases[] = {
      {"filter1.cutoff 20Hz", synth::p::kFilterCutoff, 0},
      {"filter1.cutoff 20kHz", synth::p::kFilterCutoff, 127},
      {"filter1.cutoff 650Hz", synth::p::kFilterCutoff, 64},  // 20 * 1000^(64/127)
      {"env1.attack 1.3s", synth::p::kEnv1 + synth::p::kEnvAttack, 64},
      {"env1.attack 160ms", synth::p::kEnv1 + synth::p::kEnvAttack, 32},
      {"volume -6dB", synth::p::kVolume, 90},
      {"volume off", synth::p::kVolume, 0},
      {"osc2.transpose -12st", synth::p::kOscTranspose + synth::p::kOscStride, 52},
      {"osc1.detune +7ct", synth::p::kOscDetune, 71},
      {"filter.routing parallel", synth::p::kFilterRouting, 64},
      {"highcut off", synth::p::kHighCut, 127},
      {"comp.ratio 20:1", synth::p::kCompRatio, 127},
      {"lfo1.rate 1/8.", synth::p::kLfo1Sync, 11},
      {"pitchenv.amount +24st", synth::p::kPitchEnvAmount, 88},
      {"eq.mid.q 12.8Q", synth::p::kEqMidQ, 127},
      {"duck.release 1s", synth::p::kDuckRelease, 127},
      {"slot110 5", 110, 5},
  };
  for (const Case& c : cases) {
    Compiled out;
    Diagnostic error;
    ASSERT_TRUE(Compile(std::string("patch p\n  ") + c.line + "\nend\nchannel 1 a p\nsection m\n  a A4 q\nend\n", &out, &error))
        << c.line << ": " << error.Format();
    ASSERT_EQ(out.tune.patches.size(), 1u);
    std::vector<uint8_t> record(out.tune.patches[0].params.begin(), out.tune.patches[0].params.end());
    record.push_back(uint8_t(out.tune.patches[0].modulations.size()));
    for (const auto& m : out.tune.patches[0].modulations) record.insert(record.end(), {m.source, m.amount, m.destination});
    EXPECT_EQ(synth::PatchSlot(record.data(), c.slot), float(c.byte)) << c.line;
  }
  // A note value for the delay's time sets its sync byte, and the block then stores 25 bytes.
  Compiled out;
  Diagnostic error;
  ASSERT_TRUE(Compile("globals\n  delay.left 1/8.\n  delay.right 120ms\nend\n" + kHead + "section m\n  a A4 q\nend\n", &out, &error))
      << error.Format();
  ASSERT_EQ(out.tune.global_params.size(), 25u);
  EXPECT_EQ(out.tune.global_params[synth::g::kDelaySyncLeft], 11);
  EXPECT_EQ(out.tune.global_params[synth::g::kDelayTimeRight], 23);  // (23 + 1) * 5 ms
}

// The source of the docs' style in miniature: a grid with accents and a ghost, swing, a chord, a
// tie, a pattern transposed and repeated, a section made from another with a ramp, a sung line.
const char* const kSmall = R"(division 48
tempo 120
swing 60% 1/16
patch p
  osc1.wave pulse
  env1.release 50ms
end
patch base
  volume -3dB
end
patch v extends base
  sing.formant 76
end
channel 1 lead p
channel 10 kick p note C2 drums
channel 16 voice v
pattern beat grid 1/16 steps 8
  kick X.o. x-..
end
pattern tune
  vel 90 gate 50%
  [C4 E4]:70 e D4 e~ D4 h. | F4! s G4? s r e.. A4:30 1/32
end
pattern words
  sing "la lu" A3 q B3 q
end
section a bars 2
  lead tune
  beat
end
section b from a
  lead tune +2 x1
  voice words
  ramp lead brightness 0 -> 8 over h at q
end
song
  a b -1
end
)";

TEST(SourceCompiler, SmallSourceCompilesToPinnedBytes) {
  Compiled out;
  Diagnostic error;
  ASSERT_TRUE(Compile(kSmall, &out, &error)) << error.Format();
  // Checked by hand against `rntune dump` once: the swung ghost, the tie, the transpositions, the
  // ramp from the second beat and the drums left untransposed.
  EXPECT_EQ(Hex(out.block),
            "30000000850200000100000000000020a107000404081800000000000c000c60480608062e037b000c000c6048060806"
            "2e0300000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
            "00003c04fc04fe00030002000200f804fc04fe000300020002004600ba005aa6728e2dd31ee24600ba005aa6728e2dd3"
            "1ee20100000000000000000000000000000009000000b00c0c0c0c0c0c0c0c0100000000000000000000000000000000"
            "000001010101010101010000000000000000000000000000000000000000000000000000000000000000000000000000"
            "00000000000000000000000000000c000000000c0c0c0c18380c0c0c0c18000000000000010000000000000000000000"
            "0000000000002400000000000000000000007c8432ce649c7c8432ce649c010000000000000000000000000000000000"
            "00000000000000000000000000000000000000000000000000000000000000000000000000000000000004000000802b"
            "052b010000000000000038000200649c649c010000000000000100000000000000000000000000000000010000008001"
            "00000000000000000000000000001600000000000000000000000000000000000000000000000000b400000008000000"
            "5e000000010040400000000000004040000000000000404000000000000000400000007f0040000000000000007f0000"
            "0016000000000000000000000000000000400000400000400040000000000000004000000000007f0000000040400000"
            "4c0000004040000000000000404000000000000000400000007f0040000000000000007f000000000000000000000000"
            "0000000000000040000040006b400040000000000000004000000000007f00000e00000001000000080000006c61206c"
            "7500");
  Compiled again;
  ASSERT_TRUE(Compile(kSmall, &again, &error));
  EXPECT_EQ(again.block, out.block);
}

// Source -> block -> source -> block gives the same bytes: the source writer says everything the
// language can.
TEST(SourceWriter, WritesSourcesThatCompileToTheSameBlock) {
  for (const std::string& text : {std::string(kSmall), std::string("include \"lib/drums.rtune\"\ninclude \"lib/synths.rtune\"\n"
                                                                   "channel 1 b bass\nchannel 2 k kick\nchannel 3 hh closedhat\nchannel 4 o openhat\n"
                                                                   "section m\n  b A1 e A1 s~ A1 s [A2 E3] q r h\n  k C2 q C2 q\n  hh r e C6 e C6 s C6 s\n  o r h. G5 q\nend\n")}) {
    Compiled first;
    Diagnostic error;
    ASSERT_TRUE(Compile(text, &first, &error)) << error.Format();
    const std::string source = DecompileTune(first.tune, "round trip");
    Compiled second;
    ASSERT_TRUE(Compile(source, &second, &error)) << error.Format() << "\n" << source;
    EXPECT_EQ(Hex(second.block), Hex(first.block)) << source;
  }
}

// Every instrument of the shared library compiles; the bipolar warning catches a slot at 0.
TEST(SourceCompiler, LibraryCompilesAndBipolarSlipsAreWarned) {
  Compiled out;
  Diagnostic error;
  ASSERT_TRUE(Compile("include \"lib/drums.rtune\"\ninclude \"lib/synths.rtune\"\n"
                      "programs kick snare clap closedhat openhat tom bass pad pluck lead bell voice\n"
                      "channel 1 a bass\nsection m\n  a A2 q\nend\n",
                      &out, &error))
      << error.Format();
  EXPECT_EQ(out.tune.patches.size(), 12u);
  EXPECT_TRUE(out.warnings.empty()) << out.warnings[0].Format();
  ASSERT_TRUE(Compile("patch p\n  pan 0\n  osc2.transpose 0\nend\nchannel 1 a p\nsection m\n  a A4 q\nend\n", &out, &error));
  ASSERT_EQ(out.warnings.size(), 2u);
  EXPECT_NE(out.warnings[0].message.find("osc2.transpose"), std::string::npos);
  EXPECT_NE(out.warnings[1].message.find("pan"), std::string::npos);
}

// A text sung on a number of notes that stops part-way through it is warned about at its 'sing', with
// the bar and beat of its first note, once however often its section plays; a tie counts as a
// syllable, a reduced mark alone as none, and "text verbatim" keeps what the singer would skip.
TEST(SourceCompiler, WarnsOfTextsSungOnTheWrongNumberOfNotes) {
  const std::string head = "time 3/4\npatch v\nend\nchannel 16 sg v\n";
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> warnings;  // a part of each message, in order
    int line;  // of the sing that selects the text
  };
  const std::vector<Case> cases = {
      {"as many notes as syllables", "section m\n  sg sing \"la li lo\" C4 q D4 q E4 q\nend\n", {}, 0},
      {"sung through twice", "section m\n  sg sing \"la li\" C4 q D4 q E4 q | C4 h.\nend\n", {}, 0},
      {"a tie and a lone mark", "section m\n  sg sing \"la _ ~ lo\" C4 q D4 q E4 q\nend\n", {}, 0},
      {"one note too many, in bar 2",
       "section m\n  sg r h. | sing \"la li\" C4 q D4 q E4 q\nend\nsong\n  m m\nend\n",
       {"bar 2, beat 1: the text \"la li\" has 2 syllables and is sung on 3 notes"}, 6},
      {"text 0 before any sing, then too few", "text \"a e i\"\nsection m\n  sg C4 q D4 q E4 q sing \"la li\" C4 q\nend\n",
       {"bar 2, beat 1: the text \"la li\" has 2 syllables and is sung on 1 notes"}, 7},
  };
  for (const Case& c : cases) {
    Compiled out;
    Diagnostic error;
    ASSERT_TRUE(Compile(head + c.body, &out, &error)) << c.name << ": " << error.Format();
    ASSERT_EQ(out.warnings.size(), c.warnings.size()) << c.name << ": " << (out.warnings.empty() ? "" : out.warnings[0].Format());
    for (size_t i = 0; i < c.warnings.size(); ++i) {
      EXPECT_NE(out.warnings[i].message.find(c.warnings[i]), std::string::npos) << c.name << ": " << out.warnings[i].Format();
      EXPECT_EQ(out.warnings[i].line, c.line) << c.name;
    }
  }
  Compiled out;
  Diagnostic error;
  ASSERT_TRUE(Compile("text verbatim \"Hel-lo, wOrld!\"\n", &out, &error)) << error.Format();
  EXPECT_EQ(out.tune.texts, std::vector<std::string>{"Hel-lo, wOrld!"});
}

// A song plays its sections in order, a section as often as its "xN" says: each repeat starts a
// bar after the last one ended.
TEST(SourceCompiler, SongRepeatsSections) {
  Compiled out;
  Diagnostic error;
  ASSERT_TRUE(Compile(kHead + "section m bars 1\n  a C4 q\nend\nsection n bars 1\n  a D4 q\nend\n"
                              "song\n  m x3 n m x2\nend\n",
                      &out, &error))
      << error.Format();
  std::vector<std::pair<uint32_t, int>> starts;  // note-ons: tick, key
  for (const tune::NoteEvent& e : out.tune.channels[0].notes)
    if (e.velocity > 0) starts.push_back({e.tick, e.note});
  const uint32_t bar = 4 * 96;
  const std::vector<std::pair<uint32_t, int>> expected = {
      {0, 60}, {bar, 60}, {2 * bar, 60}, {3 * bar, 62}, {4 * bar, 60}, {5 * bar, 60}};
  EXPECT_EQ(starts, expected);
}

// The complete example of docs/tune-source.md compiles as printed.
TEST(SourceCompiler, DocumentedExampleCompiles) {
  std::ifstream in(RAVELNOTE_DOCS_DIR "/tune-source.md");
  std::string line, text;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) inside = line == "## A complete small tune";
    else if (inside) text += (line.size() >= 4 ? line.substr(4) : std::string()) + "\n";
  }
  ASSERT_GT(text.size(), 500u);
  Compiled out;
  Diagnostic error;
  ASSERT_TRUE(Compile(text, &out, &error)) << error.Format();
  EXPECT_EQ(out.tune.texts, std::vector<std::string>{"A-nV-D@r dei _"});
  EXPECT_TRUE(out.warnings.empty()) << out.warnings[0].Format();
  EXPECT_EQ(out.tune.channels[9].notes.size(), 2u * 16u * 2u);  // four kicks a bar, eight bars
}

}  // namespace
}  // namespace rn::tunesrc
