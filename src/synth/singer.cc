// The singing voice of channel 16: a glottal source and formant resonators that sing a text
// syllable by syllable.
#include "synth/singer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <emmintrin.h>

namespace rn::synth {
namespace {

constexpr float kFormantGain = 0.17f;
// Frication bypasses the tract: this puts a sibilant about 12 dB under the vowel it leads to.
constexpr float kFricationGain = 1.5f;
constexpr float kVoiceGain = 0.055f;
// Breath that only the upper formants shape: a little noise, following the voicing, enters the
// tract after F1 and F2, so that F3 and above sound between the harmonics as well as on them
// (at a sung pitch they lie far apart). The recognizer hears 5-15 points more words right with
// it in both settings (docs/synth-speech.md); twice as much, or entering before F2, hears fewer.
constexpr float kUpperBreath = 0.005f;

// Formants 4 to 7 of an adult male tract, with their bandwidths. Above F3 they hardly depend on
// the phoneme, but they must be there: each resonator of the cascade has unit gain at 0 Hz and
// falls at 12 dB an octave above its frequency, so a tract of three or five formants loses its
// presence above 3-4 kHz, where a real one (a formant every kilohertz or so) keeps it.
constexpr float kHighFormants[4] = {3500, 4500, 5500, 6500};
constexpr float kHighBandwidths[4] = {250, 320, 400, 500};
// And a gentle shelf after the tract lifts F2 and above against the first formant: the presence
// that makes words clear.
constexpr float kPresenceHz = 1200, kPresenceDb = 12;
// The second and third formants get a further lift of their own, a band about a third of their
// frequency wide around each: what a parallel formant branch with its own gains would give.
constexpr float kLiftDb = 6, kLiftQ = 3;

// The glottal pulse: the share of each period in which the glottis opens and closes, in the adult
// male setting (formant shift byte 64) and in the female one (92, formants 1.13 times higher);
// in between they are mixed, and a larger tract keeps the male pulse.
constexpr float kOpeningMale = 0.40f, kClosingMale = 0.12f;
constexpr float kOpeningFemale = 0.55f, kClosingFemale = 0.20f;
constexpr float kMaleShiftByte = 64, kFemaleShiftByte = 92;
constexpr float kSofterPulseMakeUp = 0.53f;

// Ramps: a vowel's voicing and a fricative's hiss fade in and out over 15 ms; aspiration starts
// within 4 ms; a stop's burst is abrupt by nature.
constexpr float kVoiceRampSeconds = 0.015f;
constexpr float kNoiseRampSeconds = 0.004f;
constexpr float kBurstRampSeconds = 0.0005f;
// Formants glide to a new sound over about 15 ms. At a nasal's edges the mouth opens or closes at
// once (F1, the bandwidths and the nasal zero within 4 ms) while F2 and F3 still move over 20-40
// ms: that transition tells "m" from "n". Out of a glide or a liquid ("w", "j", "r", "l") they all
// move slowly, since the movement is the sound: over kGlideSeconds after notes of up to 0.25 s,
// twice as slowly after notes of 0.4 s or more, in proportion between. After a long note the quick
// glide is heard as another word ("one" as "wind", "three" as "free"); the recognizer hears 4
// points more words right at 0.4 s in the female setting (docs/synth-speech.md).
constexpr float kTransitionSeconds = 0.015f, kNasalEdgeSeconds = 0.004f;
constexpr float kNasalReleaseSeconds = 0.01f;
constexpr float kGlideSeconds = 0.025f, kSlowGlideNoteSeconds = 0.4f;

// Consonant timing. The singer cannot see the next note coming, so a note's first sound starts on
// the note: its onset consonants begin there and are squeezed into kOnsetMaxMs together, so the
// vowel follows within a tenth of a second. Closing consonants sound at the note's end (or at the
// start of the next note when the notes are joined, hurried into kCodaTailMs) and are squeezed
// into kCodaMaxMs. All of these, and the lengths below, are stretched by up to kConsonantStretch
// in a slow song: the vowel follows within 0.16 s, closing consonants take at most 0.18 s.
constexpr float kOnsetMaxMs = 100;
constexpr float kCodaMaxMs = 110;
constexpr float kCodaTailMs = 50;
constexpr float kOffGlideMs = 70;  // the second vowel of a diphthong
// While a diphthong's first vowel is held, its formants drift towards the second, kDrift of
// the way over kDriftSeconds, as in speech, where the glide takes the whole vowel; the rest of
// the glide still comes at the note's end.
constexpr float kDiphthongDrift = 0.5f, kDiphthongDriftSeconds = 0.3f;
// A held lax vowel ("i" of "is", "e", "a" of "hand", "u" of "up", "oo" of "look") moves too: in
// speech it leans towards the neutral vowel as it goes on, and held flat for a long note it sounds
// like a tense one ("is" heard as "eight", "will" as "we"). It drifts kLaxDrift of the way to "@"
// over kDiphthongDriftSeconds. The recognizer hears 1-8 points more words right so in both
// settings (docs/synth-speech.md); 0.3 helped less, 0.7 no more.
constexpr float kLaxDrift = 0.5f;
constexpr char kLaxVowels[] = "IEAVU";
// A vowel whose F2 lies this high or higher is a front one ("i", "I", "e", "E", "A").
constexpr float kFrontVowelF2 = 1700;
// A reduced syllable's vowel lasts as long as in speech (stretched with the consonants): 40 ms
// did better than 60 or 80.
constexpr float kReducedVowelMs = 40;
constexpr float kClosureMs = 40, kClosureAfterSilenceMs = 8, kBurstMs = 8, kAspirationMs = 30;
// The lengths above and in the table are those of speech, at 0.15 s a syllable or less. A sung
// syllable may be longer, and its consonants are heard better if they are too: a note of 0.25 s
// or more stretches them (and the limits they are squeezed into) 1.6 times, one in between in
// proportion. The singer cannot see how long a note will be, so a syllable's onset follows the
// note before it and its coda its own note. At 0.3 s a syllable the recognizer hears 7-12 points
// more words right so (docs/synth-speech.md); fixed at 1.6, tunes of short syllables lost 11-15.
constexpr float kConsonantStretch = 1.6f, kSpokenNoteSeconds = 0.15f, kSungNoteSeconds = 0.25f;

// Where a note of `seconds` lies between notes of `from` and `to` seconds: 0 up to `from`, 1
// from `to` on, in proportion between.
float NoteLengthShare(float seconds, float from, float to) {
  return std::clamp((seconds - from) / (to - from), 0.0f, 1.0f);
}

float ConsonantStretch(float note_seconds) {
  return 1.0f + (kConsonantStretch - 1.0f) *
                    NoteLengthShare(note_seconds, kSpokenNoteSeconds, kSungNoteSeconds);
}

// RBJ high shelf (slope 1): `db` above `hz`, 0 dB well below.
void SetHighShelf(Biquad* f, float hz, float db) {
  const float a = std::pow(10.0f, db / 40.0f);
  const float w = kTwoPi * hz / kSampleRateF;
  const float cw = std::cos(w), alpha = std::sin(w) * 0.5f * std::sqrt(2.0f);
  const float sa = 2.0f * std::sqrt(a) * alpha;
  const float a0 = (a + 1) - (a - 1) * cw + sa;
  f->b0 = a * ((a + 1) + (a - 1) * cw + sa) / a0;
  f->b1 = -2 * a * ((a - 1) + (a + 1) * cw) / a0;
  f->b2 = a * ((a + 1) + (a - 1) * cw - sa) / a0;
  f->a1 = 2 * ((a - 1) - (a + 1) * cw) / a0;
  f->a2 = ((a + 1) - (a - 1) * cw - sa) / a0;
}

// RBJ peaking filter: `db` at `hz`, bandwidth about hz / q, 0 dB away from it.
void SetPeak(Biquad* f, float hz, float q, float db) {
  const float a = std::pow(10.0f, db / 40.0f);
  const float w = kTwoPi * hz / kSampleRateF;
  const float cw = std::cos(w), alpha = std::sin(w) / (2.0f * q);
  const float a0 = 1.0f + alpha / a;
  f->b0 = (1.0f + alpha * a) / a0;
  f->b1 = f->a1 = -2.0f * cw / a0;
  f->b2 = (1.0f - alpha * a) / a0;
  f->a2 = (1.0f - alpha / a) / a0;
}

}  // namespace

void Singer::Antiresonator::Set(float hz, float bw) {
  Resonator r;
  r.Set(hz, bw);
  a = 1.0f / r.a;
  b = -r.b / r.a;
  c = -r.c / r.a;
}

void Singer::Resonator::Set(float hz, float bw) {
  const float r = std::exp(-kPi * bw / kSampleRateF);
  c = -r * r;
  b = 2.0f * r * std::cos(kTwoPi * hz / kSampleRateF);
  a = 1.0f - b - c;
}

Singer::Singer() {
  Reset();
}

void Singer::Reset() {
  text_ = " ";
  cursor_ = 0;
  gate_seconds_ = 0;
  last_note_seconds_ = 0.2f;
  segment_count_ = segment_ = segment_left_ = 0;
  coda_count_ = 0;
  nucleus_ = nullptr;
  DecideDrift();
  active_ = gate_ = releasing_ = in_coda_ = reduced_ = false;
  env_.Reset();
  noise_.Seed(0x51A9E5u);
  for (Resonator& r : formant_) r = Resonator{};
  for (auto& set : set_for_) set[0] = set[1] = -1;  // no frequency: the first block sets all
  fric_filter_.Clear();
  presence_.Clear();
  lift_[0].Clear();
  lift_[1].Clear();
  voice_ = fric_ = asp_ = 0;
  nasal_ = target_nasal_ = 0;
  zero_ = Antiresonator{};
  bend_ = bend_target_ = 0;
  target_voice_ = target_fric_ = target_asp_ = 0;
  glottal_phase_ = last_flow_ = tilt_ = 0;
  jitter_ = 0;
  shimmer_ = 1;
  amp_gain_ = 0;
  note_time_ = held_seconds_ = 0;
  vibrato_ = Lfo{};
  pitch_ = target_pitch_ = 60;
}

void Singer::SelectText(const char* text) {
  text_ = text ? text : " ";
  cursor_ = 0;
}

int Singer::NextSyllable(const Phoneme** out, bool* tie) {
  *tie = false;
  reduced_ = false;
  // Two passes at most: the rest of the text, then again from its start.
  for (int pass = 0; pass < 2; ++pass) {
    while (text_[cursor_] != 0 &&
           (IsSpeechSeparator(text_[cursor_]) ||
            (!FindPhoneme(text_[cursor_]) && !IsSpeechMark(text_[cursor_]))))
      ++cursor_;
    if (text_[cursor_] == 0) {
      if (cursor_ == 0) return 0;
      cursor_ = 0;
      continue;
    }
    int count = 0;
    while (text_[cursor_] != 0 && !IsSpeechSeparator(text_[cursor_])) {
      const char c = text_[cursor_++];
      if (c == '_') {
        *tie = true;
        continue;
      }
      if (c == '~') {
        reduced_ = true;
        continue;
      }
      // Affricates are written as one symbol and sung as a stop and a fricative.
      const char* expand = c == 'C' ? "tS" : (c == 'J' ? "dZ" : nullptr);
      if (expand) {
        for (const char* e = expand; *e && count < kMaxSyllablePhonemes; ++e)
          out[count++] = FindPhoneme(*e);
        continue;
      }
      const Phoneme* ph = FindPhoneme(c);
      if (ph && count < kMaxSyllablePhonemes) out[count++] = ph;
    }
    if (*tie && count == 0) return 0;
    *tie = false;
    if (count > 0) return count;
  }
  return 0;
}

void Singer::AddSegment(const Phoneme* ph, const Phoneme* formants, Part part, float ms) {
  if (segment_count_ >= kMaxSegments) return;
  segments_[segment_count_++] = {ph, formants, part,
                                 ms < 0 ? -1 : static_cast<int>(ms * 0.001f * kSampleRateF)};
}

// Once a syllable: built for size.
[[gnu::cold]] void Singer::AddConsonants(const Phoneme* const* list, int from, int to,
                                         const Phoneme* vowel, bool after_silence, float max_ms) {
  // Lengths first, so that a cluster ("str") can be squeezed as a whole.
  float total = 0;
  for (int i = from; i < to; ++i) {
    const Phoneme* ph = list[i];
    if (ph->kind == PhonemeKind::kPlosive)
      total += (after_silence && i == from ? kClosureAfterSilenceMs : kClosureMs) + kBurstMs +
               (ph->voiced ? 0 : kAspirationMs);
    else
      total += ph->kind == PhonemeKind::kVowel ? kOffGlideMs : ph->ms;
  }
  const float squeeze = (total > max_ms ? max_ms / total : 1.0f) * stretch_;
  for (int i = from; i < to; ++i) {
    const Phoneme* ph = list[i];
    // A consonant takes its formant transitions from the vowel it leads to or comes from. The
    // burst and aspiration of "t" and "d" sound through their own formants, where the tongue
    // still is behind the teeth, and the vowel's follow once it opens. "k" and "g" close where
    // the vowel's tongue is: before a front vowel at their own (the table's) place, before a
    // back one further back, through the vowel's formants. "p" and "b" breathe through the
    // vowel's (docs/synth-speech.md: through their own, or "k" always through its own, the
    // tunes lost words).
    switch (ph->kind) {
      case PhonemeKind::kPlosive: {
        AddSegment(ph, ph, Part::kClosure,
                   (after_silence && i == from ? kClosureAfterSilenceMs : kClosureMs) * squeeze);
        const bool velar = ph->symbol == 'k' || ph->symbol == 'g';
        const Phoneme* shape =
            ph->symbol == 't' || ph->symbol == 'd' || (velar && vowel->f2 >= kFrontVowelF2) ? ph
                                                                                         : vowel;
        AddSegment(ph, shape, Part::kBurst, kBurstMs * squeeze);
        if (!ph->voiced) AddSegment(ph, shape, Part::kAspiration, kAspirationMs * squeeze);
        break;
      }
      case PhonemeKind::kAspirate:
        AddSegment(ph, vowel, Part::kAspiration, ph->ms * squeeze);
        break;
      case PhonemeKind::kVowel:  // the second vowel of a diphthong
        AddSegment(ph, ph, Part::kSteady, kOffGlideMs * squeeze);
        break;
      default:
        AddSegment(ph, ph, Part::kSteady, ph->ms * squeeze);
        break;
    }
  }
}

// Once per note: built for size, the render loop for speed.
[[gnu::cold]] void Singer::NoteOn(const uint8_t* patch, int note, int velocity, float glide_from) {
  const bool legato = active_ && gate_;
  const bool sounding = active_ && !releasing_;
  if (gate_) last_note_seconds_ = gate_seconds_;
  gate_seconds_ = 0;
  stretch_ = ConsonantStretch(last_note_seconds_);
  patch_ = patch;
  for (int i = 0; i < kPatchParams; ++i) base_[i] = patch[i];
  note_ = note;
  velocity_ = static_cast<float>(velocity) * (1.0f / 127.0f);
  target_pitch_ = static_cast<float>(note);
  glide_seconds_ = GlideSeconds(base_[p::kGlideTime]);
  if (!active_) {
    pitch_ = (glide_from >= 0 && glide_seconds_ > 0) ? glide_from : target_pitch_;
  } else if (glide_seconds_ <= 0) {
    pitch_ = target_pitch_;
  }

  const Phoneme* syl[kMaxSyllablePhonemes];
  bool tie = false;
  const int count = NextSyllable(syl, &tie);
  // The closing consonants of the last note may still be sounding: they finish first, hurried
  // into kCodaTailMs, so that a short rest between notes does not swallow them.
  Segment tail[kMaxSegments];
  int tail_count = 0;
  float tail_frames = 0;
  if (in_coda_ && active_ && segment_left_ > 0) {
    for (int i = segment_; i < segment_count_; ++i) {
      tail[tail_count] = segments_[i];
      if (i == segment_) tail[tail_count].frames = segment_left_;
      tail_frames += static_cast<float>(tail[tail_count++].frames);
    }
  }
  in_coda_ = false;
  segment_count_ = 0;
  segment_ = 0;
  const float tail_max = kCodaTailMs * 0.001f * kSampleRateF;
  for (int i = 0; i < tail_count; ++i) {
    if (tail_frames > tail_max)
      tail[i].frames = static_cast<int>(static_cast<float>(tail[i].frames) * tail_max / tail_frames);
    segments_[segment_count_++] = tail[i];
  }
  if (tie) {
    // A tie carries the vowel on to the new pitch; the word's last consonants wait.
    if (!nucleus_) nucleus_ = FindPhoneme('a');
    AddSegment(nucleus_, nucleus_, Part::kSustain, -1);
  } else {
    int first = -1;
    for (int i = 0; i < count && first < 0; ++i)
      if (syl[i]->kind == PhonemeKind::kVowel) first = i;
    if (first < 0 && count > 0) {
      // No vowel: hum the last voiced sound, or hold the last sound at all.
      first = count - 1;
      for (int i = count - 1; i >= 0; --i)
        if (syl[i]->voiced && syl[i]->kind != PhonemeKind::kPlosive) {
          first = i;
          break;
        }
      if (syl[first]->kind == PhonemeKind::kPlosive) syl[first] = FindPhoneme('@');
    }
    // A diphthong is sung as a singer sings it: the first vowel is held, and the glide to the
    // second comes at the end of the note with the closing consonants.
    const Phoneme* nucleus = count == 0 ? FindPhoneme('a') : syl[first];
    if (count == 0) first = 0;
    // The previous word's closing consonants come first when the notes are joined.
    const float coda_ms = legato && coda_count_ > 0 ? kCodaTailMs : 0.0f;
    if (coda_ms > 0) AddConsonants(coda_, 0, coda_count_, nucleus_, false, coda_ms);
    coda_count_ = 0;
    nucleus_ = nucleus;
    AddConsonants(syl, 0, first, nucleus_, !sounding && segment_count_ == 0, kOnsetMaxMs);
    for (int i = first + 1; i < count && coda_count_ < kMaxSyllablePhonemes; ++i)
      coda_[coda_count_++] = syl[i];
    if (reduced_)
      AddReduced();
    else
      AddSegment(nucleus_, nucleus_, Part::kSustain, -1);
  }

  if (!legato || releasing_ || !active_) env_.Trigger(base_ + p::kEnv1);
  if (!active_) {
    note_time_ = 0;
    vibrato_.phase = 0;
    first_block_ = true;
    bend_ = bend_target_;
    voice_ = fric_ = asp_ = 0;  // every level ramps in from silence
    const Phoneme* start = segments_[0].formants;
    for (int k = 0; k < 3; ++k) {
      cur_f_[k] = start->formant(k);
      cur_b_[k] = start->bandwidth(k);
    }
  }
  active_ = true;
  gate_ = true;
  releasing_ = false;
  const float held = held_seconds_;
  EnterSegment();
  if (tie) held_seconds_ = held;  // a tied note goes on with the diphthong's drift
  DecideDrift();
}

// A reduced syllable ("the", "to", "and" marked "~") is sung as speech says it: its vowel short,
// its closing sounds straight after, and then, through the rest of the note, the first sound of
// the next syllable if that is a nasal, a liquid or a fricative (it leads on into the next word,
// which starts with it again), else silence. A held "the" is heard as "day", a held "my" as
// "night"; the recognizer hears 1-4 points more words right with the reduced ones
// (docs/synth-speech.md).
[[gnu::cold]] void Singer::AddReduced() {
  AddSegment(nucleus_, nucleus_, Part::kSteady, kReducedVowelMs * stretch_);
  AddConsonants(coda_, 0, coda_count_, nucleus_, false, kCodaMaxMs);
  coda_count_ = 0;
  const int at = cursor_;
  const Phoneme* next[kMaxSyllablePhonemes];
  bool tie = false;
  const PhonemeKind lead = NextSyllable(next, &tie) > 0 ? next[0]->kind : PhonemeKind::kVowel;
  cursor_ = at;
  reduced_ = true;
  if (lead == PhonemeKind::kNasal || lead == PhonemeKind::kLiquid ||
      lead == PhonemeKind::kFricative)
    AddSegment(next[0], next[0], Part::kSteady, -1);
  else
    AddSegment(nucleus_, nucleus_, Part::kRest, -1);
}

// Where the held vowel drifts, decided whenever the nucleus or the closing sounds change: towards
// a diphthong's second vowel, else a lax vowel towards the neutral one.
[[gnu::cold]] void Singer::DecideDrift() {
  drift_to_ = nullptr;
  drift_amount_ = kDiphthongDrift;
  if (coda_count_ > 0 && coda_[0]->kind == PhonemeKind::kVowel) {
    drift_to_ = coda_[0];
  } else if (nucleus_ && std::strchr(kLaxVowels, nucleus_->symbol)) {
    drift_to_ = FindPhoneme('@');
    drift_amount_ = kLaxDrift;
  }
}

void Singer::NoteOff(int note) {
  if (!active_ || !gate_ || note != note_) return;
  gate_ = false;
  last_note_seconds_ = gate_seconds_;
  stretch_ = ConsonantStretch(gate_seconds_);
  if (coda_count_ > 0) {
    segment_count_ = 0;
    segment_ = 0;
    AddConsonants(coda_, 0, coda_count_, nucleus_, false, kCodaMaxMs);
    coda_count_ = 0;
    in_coda_ = true;
    EnterSegment();
  } else if (reduced_ && segment_ + 1 < segment_count_) {
    // A short note: the reduced syllable's closing sounds finish, what would fill the note not.
    --segment_count_;
    in_coda_ = true;
  } else {
    releasing_ = true;
    env_.Release(base_ + p::kEnv1);
  }
  DecideDrift();
}

void Singer::EnterSegment() {
  const Segment& s = segments_[segment_];
  segment_left_ = s.frames;
  held_seconds_ = 0;
  const Phoneme* fp = s.formants;
  target_f_[0] = fp->f1;
  target_f_[1] = fp->f2;
  target_f_[2] = fp->f3;
  target_b_[0] = fp->b1;
  target_b_[1] = fp->b2;
  target_b_[2] = fp->b3;
  const float strength = FastExp2(Bipolar(base_[p::kSingConsonants]) * 1.5f);
  target_voice_ = target_fric_ = target_asp_ = 0;
  float noise_seconds = kNoiseRampSeconds;
  switch (s.part) {
    case Part::kSteady:
    case Part::kSustain:
      // A fricative grows like the vowels do; an abrupt hiss would sound like an affricate.
      noise_seconds = kVoiceRampSeconds;
      target_voice_ = s.ph->voicing;
      target_fric_ = s.ph->frication * strength;
      if (s.ph->kind == PhonemeKind::kAspirate) target_asp_ = 0.5f * strength;
      break;
    case Part::kClosure:
      target_voice_ = s.ph->voiced ? 0.12f : 0.0f;
      break;
    case Part::kRest:
      break;
    case Part::kBurst:
      target_voice_ = s.ph->voiced ? 0.3f : 0.0f;
      target_fric_ = s.ph->frication * strength;
      noise_seconds = kBurstRampSeconds;
      break;
    case Part::kAspiration:
      target_asp_ = 0.6f * strength;
      break;
  }
  // The mouth opens or closes at once around a nasal: its edges move fast, others glide.
  const bool nasal = s.ph->kind == PhonemeKind::kNasal && s.part == Part::kSteady;
  const bool edge = nasal || target_nasal_ > 0;
  const bool glide = segment_ > 0 && segments_[segment_ - 1].ph->kind == PhonemeKind::kLiquid;
  const float glide_seconds =
      kGlideSeconds *
      (1.0f + NoteLengthShare(last_note_seconds_, kSungNoteSeconds, kSlowGlideNoteSeconds));
  follow_seconds_[0] = edge ? kNasalEdgeSeconds : glide ? glide_seconds : kTransitionSeconds;
  follow_seconds_[1] = edge ? kNasalReleaseSeconds : glide ? glide_seconds : kTransitionSeconds;
  target_nasal_ = nasal ? 1.0f : 0.0f;
  if (nasal) zero_hz_ = s.ph->fric_hz, zero_bw_ = s.ph->fric_bw;
  voice_rate_ = 1.0f / (kVoiceRampSeconds * kSampleRateF);
  noise_rate_ = 1.0f / (noise_seconds * kSampleRateF);
  if (target_fric_ > 0 && !nasal) {
    fric_hz_ = s.ph->fric_hz;
    fric_bw_ = s.ph->fric_bw;
    fric_filter_.SetBandPass(fric_hz_, fric_hz_ / fric_bw_);
  }
}

namespace {

// Moves `level` towards `target` by at most `rate` a frame for n frames; returns the per-frame
// step of that straight line.
float RampStep(float level, float target, float rate, int n) {
  const float most = rate * static_cast<float>(n);
  const float end = target > level ? std::min(target, level + most) : std::max(target, level - most);
  return (end - level) / static_cast<float>(n);
}

}  // namespace

namespace {

// Lane k's value moved to lane k + 1 (lane 0 gets 0, lane 3's is dropped).
inline __m128 ShiftUp(__m128 v) {
  return _mm_castsi128_ps(_mm_slli_si128(_mm_castps_si128(v), 4));
}

// SinCycles of four phases from 0 to 2^31, each by the same operations as the scalar one.
inline __m128 SinCycles4(__m128 phase) {
  const __m128 whole = _mm_cvtepi32_ps(_mm_cvttps_epi32(phase));
  __m128 x = _mm_sub_ps(phase, _mm_sub_ps(whole, _mm_and_ps(_mm_cmpgt_ps(whole, phase),
                                                            _mm_set1_ps(1.0f))));
  const __m128 upper = _mm_cmpgt_ps(x, _mm_set1_ps(0.5f));
  x = Select(upper, _mm_sub_ps(x, _mm_set1_ps(0.5f)), x);
  const __m128 sign = Select(upper, _mm_set1_ps(-1.0f), _mm_set1_ps(1.0f));
  x = Select(_mm_cmpgt_ps(x, _mm_set1_ps(0.25f)), _mm_sub_ps(_mm_set1_ps(0.5f), x), x);
  const __m128 t = _mm_mul_ps(x, _mm_set1_ps(kTwoPi));
  const __m128 t2 = _mm_mul_ps(t, t);
  __m128 s = _mm_add_ps(_mm_set1_ps(kSin7), _mm_mul_ps(t2, _mm_set1_ps(kSin9)));
  s = _mm_add_ps(_mm_set1_ps(kSin5), _mm_mul_ps(t2, s));
  s = _mm_add_ps(_mm_set1_ps(kSin3), _mm_mul_ps(t2, s));
  s = _mm_mul_ps(t, _mm_add_ps(_mm_set1_ps(1.0f), _mm_mul_ps(t2, s)));
  return _mm_mul_ps(sign, s);
}

// The Rosenberg glottal pulse at four phases of its period: opening, closing, then closed. The
// sudden closure is what excites the upper formants.
inline __m128 GlottalFlow(__m128 phase, float opening, float open, float opening_rate,
                          float closing_rate) {
  const __m128 opens = _mm_cmplt_ps(phase, _mm_set1_ps(opening));
  const __m128 quarter = _mm_set1_ps(0.25f);
  const __m128 at = Select(
      opens, _mm_add_ps(quarter, _mm_mul_ps(phase, _mm_set1_ps(opening_rate))),
      _mm_add_ps(quarter, _mm_mul_ps(_mm_sub_ps(phase, _mm_set1_ps(opening)),
                                     _mm_set1_ps(closing_rate))));
  const __m128 s = SinCycles4(at);
  const __m128 rising = _mm_mul_ps(_mm_set1_ps(0.5f), _mm_sub_ps(_mm_set1_ps(1.0f), s));
  return Select(opens, rising,
                _mm_and_ps(_mm_cmplt_ps(phase, _mm_set1_ps(open)), s));
}

// One member of four filters, a filter a lane.
inline __m128 Lanes(Biquad* const* f, float Biquad::*m) {
  return _mm_setr_ps(f[0]->*m, f[1]->*m, f[2]->*m, f[3]->*m);
}

// Which lanes work on a sample of the block at step s when lane k works on sample s - first - k.
inline __m128 Working(int s, int first, int n) {
  const __m128i sample = _mm_sub_epi32(_mm_set1_epi32(s - first), _mm_setr_epi32(0, 1, 2, 3));
  return _mm_castsi128_ps(_mm_and_si128(_mm_cmpgt_epi32(sample, _mm_set1_epi32(-1)),
                                        _mm_cmpgt_epi32(_mm_set1_epi32(n), sample)));
}

}  // namespace

// The seven formant resonators in series run as a wavefront: at step s resonator k works on
// sample s - k, so four of them work side by side in a register (F1-F4, then F5-F7), each
// computing what it would alone, in the same order. A resonator's output reaches the next one a
// step later; the breath enters between F2 and F3. The first and last steps of a block leave the
// resonators that have no sample of it untouched.
void Singer::RunTract(const float* source, const float (*breath)[4], float (*out)[2], int n) {
  const Resonator* r = formant_;
  const __m128 a_lo = _mm_setr_ps(r[0].a, r[1].a, r[2].a, r[3].a);
  const __m128 b_lo = _mm_setr_ps(r[0].b, r[1].b, r[2].b, r[3].b);
  const __m128 c_lo = _mm_setr_ps(r[0].c, r[1].c, r[2].c, r[3].c);
  const __m128 a_hi = _mm_setr_ps(r[4].a, r[5].a, r[6].a, 0);
  const __m128 b_hi = _mm_setr_ps(r[4].b, r[5].b, r[6].b, 0);
  const __m128 c_hi = _mm_setr_ps(r[4].c, r[5].c, r[6].c, 0);
  __m128 y1_lo = _mm_setr_ps(r[0].y1, r[1].y1, r[2].y1, r[3].y1);
  __m128 y2_lo = _mm_setr_ps(r[0].y2, r[1].y2, r[2].y2, r[3].y2);
  __m128 y1_hi = _mm_setr_ps(r[4].y1, r[5].y1, r[6].y1, 0);
  __m128 y2_hi = _mm_setr_ps(r[4].y2, r[5].y2, r[6].y2, 0);
  __m128 lo = _mm_setzero_ps(), hi = _mm_setzero_ps();  // the last step's outputs
  // One step: each resonator takes the output of the one before it at the last step.
  auto step = [&](int s) {
    const __m128 x_lo = _mm_add_ps(_mm_move_ss(ShiftUp(lo), _mm_load_ss(source + s)),
                                   _mm_load_ps(breath[s]));
    const __m128 x_hi = _mm_move_ss(ShiftUp(hi), _mm_shuffle_ps(lo, lo, 0xff));
    lo = _mm_add_ps(_mm_add_ps(_mm_mul_ps(a_lo, x_lo), _mm_mul_ps(b_lo, y1_lo)),
                    _mm_mul_ps(c_lo, y2_lo));
    hi = _mm_add_ps(_mm_add_ps(_mm_mul_ps(a_hi, x_hi), _mm_mul_ps(b_hi, y1_hi)),
                    _mm_mul_ps(c_hi, y2_hi));
  };
  const int steps = n + kTractLag;
  const int full_from = kTractLag, full_to = std::max(kTractLag, n);
  for (int s = 0; s < steps; ++s) {
    if (s == full_from) {
      // Every resonator has a sample of the block until step n.
      for (; s < full_to; ++s) {
        step(s);
        y2_lo = y1_lo;
        y1_lo = lo;
        y2_hi = y1_hi;
        y1_hi = hi;
        out[s - kTractLag][1] = _mm_cvtss_f32(_mm_shuffle_ps(hi, hi, 0xaa));
      }
      if (s == steps) break;
    }
    step(s);
    const __m128 on_lo = Working(s, 0, n), on_hi = Working(s, 4, n);
    y2_lo = Select(on_lo, y1_lo, y2_lo);
    y1_lo = Select(on_lo, lo, y1_lo);
    y2_hi = Select(on_hi, y1_hi, y2_hi);
    y1_hi = Select(on_hi, hi, y1_hi);
    if (s >= kTractLag && s - kTractLag < n)
      out[s - kTractLag][1] = _mm_cvtss_f32(_mm_shuffle_ps(hi, hi, 0xaa));
  }
  alignas(16) float y1[8], y2[8];
  _mm_store_ps(y1, y1_lo);
  _mm_store_ps(y1 + 4, y1_hi);
  _mm_store_ps(y2, y2_lo);
  _mm_store_ps(y2 + 4, y2_hi);
  for (int k = 0; k < kFormants; ++k) {
    formant_[k].y1 = y1[k];
    formant_[k].y2 = y2[k];
  }
}

bool Singer::Render(const ChannelContext& channel, float* left, float* right, int n) {
  if (!active_) return false;
  const float dt = static_cast<float>(n) / kSampleRateF;

  // Segment timing at block resolution (1.45 ms) is well below what the ear resolves.
  if (segment_left_ >= 0) {
    segment_left_ -= n;
    if (segment_left_ <= 0) {
      if (segment_ + 1 < segment_count_) {
        ++segment_;
        EnterSegment();
      } else if (!gate_ && !releasing_) {
        releasing_ = true;
        env_.Release(base_ + p::kEnv1);
        segment_left_ = -1;
      } else {
        segment_left_ = -1;
      }
    }
  }

  GlideStep(&pitch_, target_pitch_, glide_seconds_, dt);
  // The bend follows its target within a few milliseconds, on top of the glide.
  bend_ += (bend_target_ - bend_) * (1.0f - std::exp(-dt / 0.003f));
  // Vibrato from LFO 1, faded in by its delay; the modulation controller deepens it.
  note_time_ += dt;
  vibrato_.Advance(LfoHz(base_[p::kLfo1 + p::kLfoRate]) * dt, &noise_);
  float vib_depth = LevelGain(base_[p::kLfo1 + p::kLfoDepth]) * 2.0f +
                    channel.controllers[cc::kModulation] * (1.0f / 127.0f) * 0.5f;
  const float delay = EnvSeconds(base_[p::kLfo1 + p::kLfoDelay]);
  if (base_[p::kLfo1 + p::kLfoDelay] > 0 && note_time_ < delay) vib_depth *= note_time_ / delay;
  const float pitch = pitch_ + bend_ + (base_[p::kOscTranspose] - 64.0f) +
                      (base_[p::kOscDetune] - 64.0f) * 0.01f + vibrato_.Value(0) * vib_depth;
  const float f0 = NoteHz(pitch);
  const float inc = std::min(0.25f, f0 / kSampleRateF);

  // Formants glide towards the segment's targets (about 15 ms), which gives the transitions.
  const float follow1 = first_block_ ? 1.0f : 1.0f - std::exp(-dt / follow_seconds_[0]);
  const float follow23 = first_block_ || follow_seconds_[1] == follow_seconds_[0]
                            ? follow1
                            : 1.0f - std::exp(-dt / follow_seconds_[1]);
  const float shift = FastExp2(Bipolar(base_[p::kSingFormantShift]) * 0.4f);
  held_seconds_ += dt;
  if (gate_) gate_seconds_ += dt;
  const Phoneme* drift_to = segments_[segment_].part == Part::kSustain ? drift_to_ : nullptr;
  if (drift_to) {
    const float drift = drift_amount_ * std::min(1.0f, held_seconds_ / kDiphthongDriftSeconds);
    for (int k = 0; k < 3; ++k) {
      const float from = nucleus_->formant(k), to = drift_to->formant(k);
      target_f_[k] = from + (to - from) * drift;
    }
  }
  for (int k = 0; k < 3; ++k) {
    cur_f_[k] += (target_f_[k] - cur_f_[k]) * (k == 0 ? follow1 : follow23);
    cur_b_[k] += (target_b_[k] - cur_b_[k]) * follow1;
  }
  // A singer raises the first formant to a fundamental above it rather than lose the note; only
  // then, since a higher F1 turns "ee" into "eh".
  const float f1 = std::max(cur_f_[0] * shift, std::min(f0, 1000.0f));
  // A filter's coefficients are worked out again only when what they follow has moved: a held
  // vowel's formants settle, and F4 to F7 stay put for the note.
  const float formant_hz[kFormants] = {f1,
                                       cur_f_[1] * shift,
                                       cur_f_[2] * shift,
                                       kHighFormants[0] * shift,
                                       kHighFormants[1] * shift,
                                       kHighFormants[2] * shift,
                                       kHighFormants[3] * shift};
  for (int k = 0; k < kFormants; ++k) {
    const float bw = k < 3 ? cur_b_[k] : kHighBandwidths[k - 3];
    if (Moved(k, formant_hz[k], bw)) formant_[k].Set(formant_hz[k], bw);
  }
  if (first_block_) SetHighShelf(&presence_, kPresenceHz * shift, kPresenceDb);
  // The nasal zero comes in with the murmur (over 4 ms) and leaves with it.
  nasal_ += (target_nasal_ - nasal_) * (1.0f - std::exp(-dt / kNasalEdgeSeconds));
  if (Moved(kFormants, zero_hz_ * shift, zero_bw_)) zero_.Set(zero_hz_ * shift, zero_bw_);
  // F2 and F3 carry the words: each gets a lift that follows it.
  for (int k = 0; k < 2; ++k)
    if (Moved(kFormants + 1 + k, cur_f_[1 + k] * shift, 0))
      SetPeak(&lift_[k], cur_f_[1 + k] * shift, kLiftQ, kLiftDb);
  first_block_ = false;

  const float breath = Unit(base_[p::kSingBreath]) * 0.5f;
  const float vsens = Unit(base_[p::kVelocityAmp]);
  const float target_gain =
      kVoiceGain * LevelGain(base_[p::kVolume]) * (1.0f - vsens + vsens * velocity_ * velocity_);
  const float gain_step = (target_gain - amp_gain_) / static_cast<float>(n);
  // Brighter with velocity: the spectral tilt of the source opens as the voice pushes.
  const float tilt_coef = 0.45f + 0.45f * velocity_;
  const float inv_inc = 1.0f / inc;
  // The glottis of a smaller voice stays open longer and closes more gently: a softer pulse,
  // whose harmonics fall faster.
  const float smaller = std::clamp((base_[p::kSingFormantShift] - kMaleShiftByte) *
                                       (1.0f / (kFemaleShiftByte - kMaleShiftByte)),
                                   0.0f, 1.0f);
  const float opening = kOpeningMale + (kOpeningFemale - kOpeningMale) * smaller;
  const float closing = kClosingMale + (kClosingFemale - kClosingMale) * smaller;
  const float open = opening + closing;
  const float opening_rate = 0.5f / opening, closing_rate = 0.25f / closing;
  // The softer pulse is weaker too (3.7 dB RMS at the female setting): made up, so that a
  // voice keeps its place in the mix whatever its size.
  const float source_gain = 0.15f * (1.0f + kSofterPulseMakeUp * smaller);

  // The state lives in locals for the block: left and right are written through float
  // pointers, and members would otherwise be reloaded after every such store.
  float voice = voice_, fric = fric_, asp = asp_;
  const float voice_step = RampStep(voice, target_voice_, voice_rate_, n);
  // Noise starts fast but fades as the voice comes in, so a fricative hands over to its vowel
  // without a gap (a gap would sound like a stop).
  const float fric_step =
      RampStep(fric, target_fric_, target_fric_ > fric ? noise_rate_ : voice_rate_, n);
  const float asp_step = RampStep(asp, target_asp_, target_asp_ > asp ? noise_rate_ : voice_rate_, n);
  float glottal_phase = glottal_phase_, jitter = jitter_, shimmer = shimmer_;
  float last_flow = last_flow_, tilt = tilt_, amp_gain = amp_gain_;
  Antiresonator zero = zero_;
  const float nasal = nasal_;
  Noise noise = noise_;
  Envelope env = env_;
  // The source, sample by sample, for the whole block; then the tract; then the filters after it
  // and the output. Each value is computed as a sample-by-sample loop would, in the same order.
  alignas(16) float source[kBlockFrames + kTractLag];
  // The breath entering after F2, at the tract's lane 2 (the others add -0, which changes nothing).
  alignas(16) float breath_in[kBlockFrames + kTractLag][4];
  // What the filters after the tract take at a step: the noise two samples back, the tract's
  // output.
  alignas(16) float after[kBlockFrames + 2][2];
  float hiss[kBlockFrames], shimmer_at[kBlockFrames];
  alignas(16) float flow_at[kBlockFrames + 3];
  // The glottis's phase first (the wobble draws on the noise at each new period, before that
  // sample's own noise), then the glottal flow four samples at a time, then the rest.
  for (int i = 0; i < n; ++i) {
    glottal_phase += inc * (1.0f + jitter);
    if (glottal_phase >= 1.0f) {
      glottal_phase -= 1.0f;
      // Small period and amplitude wobble make the voice sound alive rather than buzzing.
      jitter = noise.Next() * 0.004f;
      shimmer = 1.0f + noise.Next() * 0.03f;
    }
    flow_at[i] = glottal_phase;
    shimmer_at[i] = shimmer;
    after[i + 2][0] = noise.Next();
  }
  flow_at[n] = flow_at[n + 1] = flow_at[n + 2] = 0;  // the last four may reach past n
  for (int i = 0; i < n; i += 4) {
    _mm_store_ps(flow_at + i, GlottalFlow(_mm_load_ps(flow_at + i), opening, open, opening_rate,
                                          closing_rate));
  }
  for (int i = 0; i < n; ++i) {
    voice += voice_step;
    fric += fric_step;
    asp += asp_step;
    const float flow = flow_at[i];
    float deriv = (flow - last_flow) * inv_inc;
    if (deriv > 40.0f || deriv < -40.0f) deriv = 0;  // a period wrap, not a slope
    last_flow = flow;
    tilt += (deriv - tilt) * tilt_coef;
    const float nz = after[i + 2][0];
    const float aspiration = nz * (asp + breath * voice * (0.2f + flow));
    float x = tilt * source_gain * voice * shimmer_at[i] + aspiration;
    x += (zero.Remove(x) - x) * nasal;
    source[i] = x;
    _mm_store_ps(breath_in[i + 2], _mm_setr_ps(-0.0f, -0.0f, nz * kUpperBreath * voice, -0.0f));
    hiss[i] = fric;
  }
  // The steps before and after the block read these; their lanes leave no trace.
  for (int i = n; i < n + kTractLag; ++i) source[i] = 0;
  const __m128 nothing = _mm_set1_ps(-0.0f);  // x + -0 is x, whatever its sign
  for (int i : {0, 1}) _mm_store_ps(breath_in[i], nothing);
  for (int i = n + 2; i < n + kTractLag; ++i) _mm_store_ps(breath_in[i], nothing);
  RunTract(source, breath_in, after, n);
  after[0][0] = after[1][0] = after[n][1] = after[n + 1][1] = 0;
  // The filters after the tract run side by side as well: lane 0 the fricatives' band on the
  // noise, lanes 1 to 3 the two lifts and the shelf in series, each a step behind the one before
  // (and the band two samples behind, keeping pace with the shelf).
  Biquad* const filter[4] = {&fric_filter_, &lift_[0], &lift_[1], &presence_};
  const __m128 b0 = Lanes(filter, &Biquad::b0), b1 = Lanes(filter, &Biquad::b1),
               b2 = Lanes(filter, &Biquad::b2), a1 = Lanes(filter, &Biquad::a1),
               a2 = Lanes(filter, &Biquad::a2);
  __m128 z1 = Lanes(filter, &Biquad::z1), z2 = Lanes(filter, &Biquad::z2), y = _mm_setzero_ps();
  __m128 next_z1, next_z2;
  auto step = [&](int s) {
    const __m128 in = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(after[s])));
    const __m128 x = _mm_shuffle_ps(in, y, _MM_SHUFFLE(2, 1, 1, 0));
    y = _mm_add_ps(_mm_mul_ps(b0, x), z1);
    next_z1 = _mm_add_ps(_mm_sub_ps(_mm_mul_ps(b1, x), _mm_mul_ps(a1, y)), z2);
    next_z2 = _mm_sub_ps(_mm_mul_ps(b2, x), _mm_mul_ps(a2, y));
  };
  auto emit = [&](int i) {
    const float shelf = _mm_cvtss_f32(_mm_shuffle_ps(y, y, 0xff));
    const float fr = _mm_cvtss_f32(y) * hiss[i] * kFricationGain;
    amp_gain += gain_step;
    const float out = (shelf * kFormantGain + fr) * env.Next() * amp_gain;
    left[i] += out;
    right[i] += out;
  };
  for (int s = 0; s < n + 2; ++s) {
    if (s == 2) {
      for (; s < n; ++s) {  // every filter has a sample of the block
        step(s);
        z1 = next_z1;
        z2 = next_z2;
        emit(s - 2);
      }
      if (s == n + 2) break;
    }
    step(s);
    const __m128i sample = _mm_sub_epi32(_mm_set1_epi32(s), _mm_setr_epi32(2, 0, 1, 2));
    const __m128 on = _mm_castsi128_ps(_mm_and_si128(
        _mm_cmpgt_epi32(sample, _mm_set1_epi32(-1)), _mm_cmpgt_epi32(_mm_set1_epi32(n), sample)));
    z1 = Select(on, next_z1, z1);
    z2 = Select(on, next_z2, z2);
    if (s >= 2) emit(s - 2);
  }
  alignas(16) float state[2][4];
  _mm_store_ps(state[0], z1);
  _mm_store_ps(state[1], z2);
  for (int k = 0; k < 4; ++k) {
    filter[k]->z1 = state[0][k];
    filter[k]->z2 = state[1][k];
  }
  voice_ = voice;
  fric_ = fric;
  asp_ = asp;
  glottal_phase_ = glottal_phase;
  jitter_ = jitter;
  shimmer_ = shimmer;
  last_flow_ = last_flow;
  tilt_ = tilt;
  zero_ = zero;
  noise_ = noise;
  env_ = env;
  amp_gain_ = target_gain;
  if (env_.stage() == Envelope::kIdle) {
    active_ = false;
    return false;
  }
  return true;
}

}  // namespace rn::synth
