// The singer's phonemes and the notation of its texts: the table the voice sings from, and a
// reading of a text as the singer reads it, for the tools that check texts before they are sung.
#pragma once

#include <cstdint>
#include <string_view>

namespace rn::synth {

// Sound classes of the phoneme table.
enum class PhonemeKind : uint8_t { kVowel, kNasal, kLiquid, kFricative, kAspirate, kPlosive };

struct Phoneme {
  char symbol;
  PhonemeKind kind;
  bool voiced;
  float f1, f2, f3;  // formant frequencies, Hz (an adult male voice; the patch shifts them)
  float b1, b2, b3;  // bandwidths, Hz
  float voicing;     // glottal source level while it sounds
  float frication;   // noise level through the fricative resonator
  float fric_hz, fric_bw;
  float ms;  // length of a fricative, nasal, liquid or "h"

  // Formant k (0, 1, 2) and its bandwidth.
  constexpr float formant(int k) const { return k == 0 ? f1 : k == 1 ? f2 : f3; }
  constexpr float bandwidth(int k) const { return k == 0 ? b1 : k == 1 ? b2 : b3; }
};

// The phoneme of a notation symbol, or nullptr for a character that is not one.
const Phoneme* FindPhoneme(char symbol);

// The most phonemes one syllable holds; the singer leaves out any past these.
inline constexpr int kMaxSyllablePhonemes = 16;

// Characters between syllables.
constexpr bool IsSpeechSeparator(char c) {
  return c == ' ' || c == '-' || c == '/' || c == '\t' || c == '\n' || c == '\r';
}
// Characters of a syllable that are no phoneme of the table: "_" (a tie), "~" (a reduced
// syllable), and the affricates "C" and "J", sung as "tS" and "dZ".
constexpr bool IsSpeechMark(char c) { return c == '_' || c == '~' || c == 'C' || c == 'J'; }

// A text as the singer reads it.
struct TextReading {
  int syllables = 0;  // the notes it takes before it starts again ("_" takes one)
  int unknown_at = -1;  // the offset of the first character that is no phoneme, mark or separator
  int long_at = -1;  // the offset of the first syllable with more than kMaxSyllablePhonemes phonemes
};
TextReading ReadSpeechText(std::string_view text);

}  // namespace rn::synth
