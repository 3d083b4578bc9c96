// sing_phrase: writes a tune block in which the singer of channel 16 sings one text, a syllable
// per note, in a male or a female setting. scripts/intelligibility.sh renders these blocks with
// `rntune render` and lets a speech recognizer transcribe them.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "synth/params.h"
#include "tune/events.h"
#include "tune/writer.h"

namespace {

using namespace rn::tune;
namespace p = rn::synth::p;

constexpr uint32_t kDivision = 96;  // ticks per quarter note; one syllable a quarter note

int Usage() {
  std::fprintf(stderr,
               "usage: sing_phrase OUT.rnt --voice male|female --syllable SECONDS\n"
               "                   [--formant BYTE] [--breath BYTE] [--consonants BYTE] [--vibrato BYTE]\n"
               "                   [--centre NOTE]\n"
               "                   TEXT\n"
               "  TEXT in the singer's notation (docs/synth-speech.md), one syllable per note;\n"
               "  the bytes override the voice's formant shift, breath, consonant strength and\n"
               "  vibrato depth (LFO 1);\n"
               "  the melody moves around NOTE (default 50 male, 60 female)\n");
  return 2;
}

bool IsSeparator(char c) {
  return c == ' ' || c == '-' || c == '/' || c == '\t' || c == '\n' || c == '\r';
}

// The syllables of a text: for each, whether the next one belongs to the same word (joined by
// "-", so the notes are joined too).
std::vector<bool> Syllables(const std::string& text) {
  std::vector<bool> joined;
  bool in_syllable = false;
  for (char c : text) {
    if (IsSeparator(c)) {
      if (in_syllable && c == '-') joined.back() = true;
      in_syllable = false;
    } else if (!in_syllable) {
      in_syllable = true;
      joined.push_back(false);
    }
  }
  return joined;
}

// A dry singer: no reverb or delay sends, a light vibrato that starts late, a short glide.
PatchRecord Voice(bool female) {
  PatchRecord r;
  auto& b = r.params;
  b = rn::synth::NeutralPatch();
  b[p::kSingBreath] = 24;
  b[p::kSingFormantShift] = female ? 92 : 64;  // formants 1.13 times higher
  b[p::kSingConsonants] = 64;
  b[p::kEnv1 + p::kEnvAttack] = 8;
  b[p::kEnv1 + p::kEnvDecay] = 60;
  b[p::kEnv1 + p::kEnvSustain] = 120;
  b[p::kEnv1 + p::kEnvRelease] = 24;
  b[p::kLfo1 + p::kLfoRate] = 64;
  b[p::kLfo1 + p::kLfoDelay] = 45;
  b[p::kLfo1 + p::kLfoDepth] = 12;
  b[p::kLfo2 + p::kLfoDepth] = 64;
  b[p::kGlideTime] = 10;
  b[p::kVolume] = 110;
  b[p::kVelocityAmp] = 40;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out, text, voice = "male";
  double syllable = 0.3;
  std::vector<std::pair<int, uint8_t>> overrides;
  int centre = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--voice" && i + 1 < argc) {
      voice = argv[++i];
    } else if (a == "--syllable" && i + 1 < argc) {
      syllable = std::strtod(argv[++i], nullptr);
    } else if ((a == "--formant" || a == "--breath" || a == "--consonants" || a == "--vibrato") &&
               i + 1 < argc) {
      const long v = std::strtol(argv[++i], nullptr, 10);
      if (v < 0 || v > 127) return Usage();
      overrides.emplace_back(a == "--formant"      ? p::kSingFormantShift
                             : a == "--breath"     ? p::kSingBreath
                             : a == "--consonants" ? p::kSingConsonants
                                                   : p::kLfo1 + p::kLfoDepth,
                             static_cast<uint8_t>(v));
    } else if (a == "--centre" && i + 1 < argc) {
      centre = static_cast<int>(std::strtol(argv[++i], nullptr, 10));
      if (centre < 24 || centre > 96) return Usage();
    } else if (out.empty()) {
      out = a;
    } else if (text.empty()) {
      text = a;
    } else {
      return Usage();
    }
  }
  if (out.empty() || text.empty() || (voice != "male" && voice != "female") ||
      !(syllable >= 0.05 && syllable <= 5))
    return Usage();
  const bool female = voice == "female";

  Tune t;
  t.tick_division = kDivision;
  t.globals.push_back({0, static_cast<uint32_t>(syllable * 1e6 + 0.5), 4, 4, 8});
  t.patches.push_back(Voice(female));
  for (const auto& [byte, value] : overrides) t.patches.back().params[static_cast<size_t>(byte)] = value;
  t.texts.push_back(text);
  ChannelEvents& ch = t.channels[15];
  ch.programs.push_back({0, 0});
  // A small melody in the voice's middle range: steps of a major pentatonic around its centre.
  if (centre == 0) centre = female ? 60 : 50;
  constexpr int kContour[] = {0, 2, 4, 2, 0, -3, 0, 2};
  const uint32_t lead_in = kDivision;  // a beat of silence first
  const std::vector<bool> joined = Syllables(text);
  const int syllables = static_cast<int>(joined.size());
  for (int s = 0; s < syllables; ++s) {
    const uint32_t tick = lead_in + static_cast<uint32_t>(s) * kDivision;
    const auto note = static_cast<uint8_t>(centre + kContour[s % 8]);
    // Syllables of one word are joined; a word ends with a short breath.
    const uint32_t length = joined[static_cast<size_t>(s)] ? kDivision : kDivision * 9 / 10;
    // A joined note's release comes before the next note in the list, so the two never overlap.
    ch.notes.push_back({tick, note, 100});
    ch.notes.push_back({tick + length, note, 0});
  }
  t.length_ticks = lead_in + static_cast<uint32_t>(syllables + 2) * kDivision;

  std::vector<uint8_t> block;
  std::string error;
  if (!WriteBlock(t, &block, &error)) {
    std::fprintf(stderr, "sing_phrase: %s\n", error.c_str());
    return 1;
  }
  std::ofstream(out, std::ios::binary)
      .write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
  return 0;
}
