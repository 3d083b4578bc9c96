// The singer's phoneme table and the reading of its notation.
#include "synth/phonemes.h"

namespace rn::synth {
namespace {

using K = PhonemeKind;

// Formants of an adult male voice. Vowels after Peterson and Barney (1952); consonant loci and
// noise bands after the usual formant-synthesis tables. For a nasal, the noise band columns hold
// its antiformant (the zero that the closed mouth puts into the murmur) and that zero's width.
constexpr Phoneme kPhonemes[] = {
    // symbol kind voiced  F1 F2 F3  B1 B2 B3  voicing frication fric_hz fric_bw ms
    {'a', K::kVowel, true, 730, 1090, 2440, 90, 110, 160, 1.0f, 0, 0, 1, 0},
    {'e', K::kVowel, true, 440, 2050, 2650, 70, 100, 150, 1.0f, 0, 0, 1, 0},
    {'i', K::kVowel, true, 270, 2290, 3010, 60, 90, 150, 1.0f, 0, 0, 1, 0},
    {'o', K::kVowel, true, 450, 800, 2600, 70, 80, 150, 1.0f, 0, 0, 1, 0},
    {'u', K::kVowel, true, 300, 870, 2240, 60, 80, 140, 1.0f, 0, 0, 1, 0},
    {'A', K::kVowel, true, 660, 1720, 2410, 90, 110, 160, 1.0f, 0, 0, 1, 0},
    {'E', K::kVowel, true, 530, 1840, 2480, 80, 100, 150, 1.0f, 0, 0, 1, 0},
    {'I', K::kVowel, true, 390, 1990, 2550, 70, 100, 150, 1.0f, 0, 0, 1, 0},
    {'O', K::kVowel, true, 570, 840, 2410, 80, 90, 150, 1.0f, 0, 0, 1, 0},
    {'U', K::kVowel, true, 440, 1020, 2240, 70, 90, 150, 1.0f, 0, 0, 1, 0},
    {'V', K::kVowel, true, 640, 1190, 2390, 80, 100, 150, 1.0f, 0, 0, 1, 0},
    {'@', K::kVowel, true, 500, 1500, 2500, 80, 100, 150, 1.0f, 0, 0, 1, 0},
    {'m', K::kNasal, true, 270, 1000, 2200, 70, 300, 400, 0.8f, 0, 1000, 250, 55},
    {'n', K::kNasal, true, 270, 1700, 2600, 70, 300, 400, 0.8f, 0, 1700, 300, 50},
    {'N', K::kNasal, true, 270, 2300, 2750, 70, 300, 400, 0.8f, 0, 3000, 400, 55},
    {'l', K::kLiquid, true, 360, 1100, 2700, 80, 150, 200, 0.75f, 0, 0, 1, 55},
    {'r', K::kLiquid, true, 350, 1150, 1500, 80, 120, 150, 0.75f, 0, 0, 1, 60},
    {'w', K::kLiquid, true, 300, 700, 2200, 70, 100, 150, 0.8f, 0, 0, 1, 65},
    {'j', K::kLiquid, true, 280, 2200, 3000, 70, 100, 150, 0.8f, 0, 0, 1, 60},
    {'f', K::kFricative, false, 340, 1100, 2400, 200, 150, 200, 0, 0.15f, 6500, 7000, 80},
    {'v', K::kFricative, true, 300, 1100, 2400, 120, 150, 200, 0.45f, 0.05f, 4000, 6000, 60},
    {'s', K::kFricative, false, 320, 1700, 2600, 200, 150, 200, 0, 0.6f, 5000, 5000, 90},
    {'z', K::kFricative, true, 300, 1700, 2600, 120, 150, 200, 0.45f, 0.35f, 5000, 5000, 70},
    {'S', K::kFricative, false, 300, 1850, 2500, 200, 150, 200, 0, 0.6f, 3200, 2500, 90},
    {'Z', K::kFricative, true, 300, 1850, 2500, 120, 150, 200, 0.45f, 0.35f, 3200, 2500, 70},
    {'T', K::kFricative, false, 320, 1300, 2600, 200, 150, 200, 0, 0.15f, 6000, 7000, 75},
    {'D', K::kFricative, true, 300, 1300, 2600, 120, 150, 200, 0.5f, 0.08f, 5500, 7000, 45},
    {'h', K::kAspirate, false, 500, 1500, 2500, 200, 200, 250, 0, 0, 0, 1, 55},
    {'p', K::kPlosive, false, 300, 800, 2200, 150, 150, 200, 0, 0.35f, 1500, 3000, 0},
    {'b', K::kPlosive, true, 300, 800, 2200, 120, 150, 200, 0, 0.2f, 1500, 3000, 0},
    {'t', K::kPlosive, false, 350, 1800, 2700, 150, 150, 200, 0, 0.6f, 4500, 4000, 0},
    {'d', K::kPlosive, true, 350, 1800, 2700, 120, 150, 200, 0, 0.35f, 4500, 4000, 0},
    {'k', K::kPlosive, false, 350, 1900, 2500, 150, 150, 200, 0, 0.5f, 2500, 2000, 0},
    {'g', K::kPlosive, true, 350, 1900, 2500, 120, 150, 200, 0, 0.3f, 2500, 2000, 0},
};

}  // namespace

const Phoneme* FindPhoneme(char symbol) {
  for (const Phoneme& p : kPhonemes)
    if (p.symbol == symbol) return &p;
  return nullptr;
}

// The singer's own walk (Singer::NextSyllable): a syllable with a phoneme takes a note, one of
// ties alone takes a note too, and one of nothing but marks takes none.
TextReading ReadSpeechText(std::string_view text) {
  TextReading reading;
  size_t at = 0;
  while (at < text.size()) {
    if (IsSpeechSeparator(text[at])) {
      ++at;
      continue;
    }
    const size_t start = at;
    int phonemes = 0;
    bool tie = false;
    for (; at < text.size() && !IsSpeechSeparator(text[at]); ++at) {
      const char c = text[at];
      if (c == '_') tie = true;
      else if (c == 'C' || c == 'J') phonemes += 2;
      else if (FindPhoneme(c)) ++phonemes;
      else if (c != '~' && reading.unknown_at < 0) reading.unknown_at = int(at);
    }
    if (phonemes > kMaxSyllablePhonemes && reading.long_at < 0) reading.long_at = int(start);
    if (phonemes > 0 || tie) ++reading.syllables;
  }
  return reading;
}

}  // namespace rn::synth
