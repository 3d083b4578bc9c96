// The singer measured: the spectrum of sustained vowels, how vowels start and stop, where
// consonants fall against the note, and the pitch under bends and glides.
#include "synth/singer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "synth/engine.h"
#include "synth_test_util.h"

namespace rn::synth {
namespace {

constexpr int kMale = 48, kFemale = 60;  // C3 and C4
constexpr uint8_t kMaleTract = 64, kFemaleTract = 92;  // formants x1 and x1.13

// A dry, steady voice: no vibrato, no breath, a quick attack and release.
std::array<uint8_t, kPatchParams> Voice(uint8_t tract = kMaleTract) {
  auto b = testing::SingerPatch();
  b[p::kSingFormantShift] = tract;
  b[p::kSingBreath] = 0;
  b[p::kLfo1 + p::kLfoDepth] = 0;
  b[p::kEnv1 + p::kEnvAttack] = 0;
  b[p::kEnv1 + p::kEnvRelease] = 0;
  b[p::kGlideTime] = 0;
  return b;
}

// Drives one singer by hand, a block at a time, and keeps its left channel.
class Sung {
 public:
  explicit Sung(const char* text) {
    text_ = text;
    singer_.SelectText(text_.c_str());
    for (int c = 0; c < kControllers; ++c) channel_.controllers[c] = cc::kInitial[c];
  }
  void On(const std::array<uint8_t, kPatchParams>& patch, int note, float glide_from = -1) {
    patch_ = patch;
    singer_.NoteOn(patch_.data(), note, 100, glide_from);
  }
  void Off(int note) { singer_.NoteOff(note); }
  void Run(double seconds) {
    const size_t frames = static_cast<size_t>(seconds * kSampleRate);
    std::vector<float> l(kBlockFrames), r(kBlockFrames);
    for (size_t done = 0; done < frames;) {
      const int n = static_cast<int>(std::min<size_t>(kBlockFrames, frames - done));
      std::fill(l.begin(), l.end(), 0.0f);
      singer_.Render(channel_, l.data(), r.data(), n);
      out_.insert(out_.end(), l.begin(), l.begin() + n);
      done += static_cast<size_t>(n);
    }
  }
  Singer& singer() { return singer_; }
  const std::vector<float>& out() const { return out_; }
  size_t now() const { return out_.size(); }

 private:
  std::string text_;
  std::array<uint8_t, kPatchParams> patch_{};
  Singer singer_;
  ChannelContext channel_;
  std::vector<float> out_;
};

size_t Frames(double seconds) {
  return static_cast<size_t>(seconds * kSampleRate);
}

// Share of a stretch's energy between lo and hi Hz, in dB (`size` frames from `from`, a power
// of two).
double BandShareDb(const std::vector<float>& x, size_t from, double lo, double hi,
                   size_t size = 8192) {
  const std::vector<float> window(x.begin() + static_cast<long>(from),
                                  x.begin() + static_cast<long>(from + size));
  const auto mag = testing::Spectrum(window);
  const double bin_hz = kSampleRateF / static_cast<double>(size);
  double band = 0, total = 0;
  for (size_t i = 1; i < mag.size(); ++i) {
    const double e = mag[i] * mag[i];
    total += e;
    if (i * bin_hz >= lo && i * bin_hz < hi) band += e;
  }
  return 10 * std::log10(band / total);
}

// A level per millisecond: the RMS of the 10 ms around it (a glottal period or more), after a
// low pass at about `hz` (a one-pole run twice) when `hz` is given.
std::vector<float> MsLevels(const std::vector<float>& x, double hz = 0) {
  const float a = 1.0f - std::exp(-2.0f * kPi * static_cast<float>(hz) / kSampleRateF);
  float s1 = 0, s2 = 0;
  std::vector<float> y(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    s1 += (x[i] - s1) * a;
    s2 += (s1 - s2) * a;
    y[i] = hz > 0 ? s2 : x[i];
  }
  std::vector<float> levels;
  const size_t ms = Frames(0.001), half = Frames(0.005);
  for (size_t i = 0; i + half <= y.size(); i += ms)
    levels.push_back(testing::Rms(y, i > half ? i - half : 0, i + half));
  return levels;
}

// Fundamental of a stretch by autocorrelation, searched within 30 % of `expected_hz` (so never
// an octave off), refined by a parabola through the best lag's neighbours.
double PitchHz(const std::vector<float>& x, size_t from, size_t frames, double expected_hz) {
  const int min_lag = static_cast<int>(kSampleRate / (expected_hz * 1.3));
  const int max_lag = static_cast<int>(kSampleRate / (expected_hz / 1.3));
  auto corr = [&](int lag) {
    double s = 0;
    for (size_t i = from; i < from + frames; ++i) s += double(x[i]) * x[i + static_cast<size_t>(lag)];
    return s;
  };
  int best = min_lag;
  for (int lag = min_lag; lag <= max_lag; ++lag)
    if (corr(lag) > corr(best)) best = lag;
  const double c0 = corr(best - 1), c1 = corr(best), c2 = corr(best + 1);
  return kSampleRate / (best + 0.5 * (c0 - c2) / (c0 - 2 * c1 + c2));
}

// Muffled vowels: a tract that ends at F3 or F5 loses everything above 4 kHz, and a steep
// source or a weak cascade leaves F2 and F3 far under F1.
TEST(SingerTest, SustainedVowelsKeepTheirPresenceAndTheirSecondAndThirdFormants) {
  struct Case {
    const char* vowel;
    int note;
    uint8_t tract;
    double min_presence_db;  // 4-6 kHz share of the whole
    double min_f2f3_db;      // 1-2.5 kHz share of the whole
  };
  const Case cases[] = {
      {"a", kMale, kMaleTract, -55, -7},     {"i", kMale, kMaleTract, -45, -14},
      {"e", kMale, kMaleTract, -45, -6},     {"u", kMale, kMaleTract, -68, -30},
      {"a", kFemale, kFemaleTract, -50, -6}, {"E", kFemale, kFemaleTract, -43, -5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.vowel) + " on note " + std::to_string(c.note));
    Sung s(c.vowel);
    s.On(Voice(c.tract), c.note);
    s.Run(0.6);
    EXPECT_GT(BandShareDb(s.out(), Frames(0.3), 4000, 6000), c.min_presence_db);
    EXPECT_GT(BandShareDb(s.out(), Frames(0.3), 1000, 2500), c.min_f2f3_db);
  }
}

// A female voice with a male glottis: a short, sharply closing pulse at a high pitch gives a
// thin, buzzing voice. The smaller setting's glottis stays open longer, so its first harmonic
// stands further above the second (both lie under F1 of "a" here, where the tract barely tilts
// them) than the male pulse's does on the same note.
TEST(SingerTest, TheFemaleSettingHasTheSofterPulseOfASmallerVoice) {
  auto h1_minus_h2_db = [](uint8_t tract) {
    Sung s("a");
    s.On(Voice(tract), kFemale);
    s.Run(0.6);
    const size_t size = 8192;
    const std::vector<float> window(s.out().begin() + static_cast<long>(Frames(0.3)),
                                    s.out().begin() + static_cast<long>(Frames(0.3) + size));
    const auto mag = testing::Spectrum(window);
    const double bin_hz = kSampleRateF / static_cast<double>(size);
    auto harmonic = [&](double hz) {
      const auto centre = static_cast<size_t>(hz / bin_hz + 0.5);
      double peak = 0;
      for (size_t i = centre - 3; i <= centre + 3; ++i) peak = std::max(peak, double(mag[i]));
      return 20 * std::log10(peak);
    };
    const double f0 = NoteHz(kFemale);
    return harmonic(f0) - harmonic(2 * f0);
  };
  const double male = h1_minus_h2_db(kMaleTract), female = h1_minus_h2_db(kFemaleTract);
  EXPECT_GT(female - male, 5.0) << "H1-H2 male " << male << " dB, female " << female << " dB";
}

// Abrupt vowels: a vowel from silence must grow over about 15 ms, not start at full strength.
TEST(SingerTest, AVowelFromSilenceRampsIn) {
  Sung s("a");
  s.On(Voice(), kMale);
  s.Run(0.3);
  const auto level = MsLevels(s.out());
  const float steady = testing::Rms(s.out(), Frames(0.2), Frames(0.3));
  EXPECT_LT(level[5], 0.55f * steady);
  EXPECT_GT(level[40], 0.8f * steady);
}

// Abrupt vowel ends: a vowel that closes on a voiceless stop fades over about 15 ms.
TEST(SingerTest, AVowelFadesOutIntoItsClosingConsonant) {
  Sung s("ap");
  s.On(Voice(), kMale);
  s.Run(0.3);
  const size_t off = s.now();
  s.Off(kMale);
  s.Run(0.1);
  const float before = testing::Rms(s.out(), off - Frames(0.02), off);
  const auto level = MsLevels(
      std::vector<float>(s.out().begin() + static_cast<long>(off - Frames(0.005)), s.out().end()));
  EXPECT_GT(level[10], 0.55f * before);  // the 10 ms after the note's end
  EXPECT_LT(level[40], 0.1f * before);   // gone into the closure after 30 ms
}

// Where the vowel falls against the note: onset consonants start on the note and are short, so
// the vowel follows within 0.16 s at most, even after a cluster (unsqueezed, "str" would take
// 0.23 s, or 0.36 s stretched for a slow song).
TEST(SingerTest, OnsetConsonantsStartOnTheNoteAndTheVowelFollowsSoon) {
  struct Case {
    const char* syllable;
    bool hiss_first;        // a fricative that must be heard from the note's start
    size_t min_arrival_ms;  // a consonant comes first (a nasal's murmur is itself low and voiced)
  };
  const Case cases[] = {{"sa", true, 20},   {"ta", false, 20}, {"stra", true, 20},
                        {"spla", true, 20}, {"ma", false, 0},  {"Sa", true, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.syllable);
    Sung s(c.syllable);
    s.On(Voice(), kMale);
    s.Run(0.4);
    // The vowel's arrival: the band of its first formant (below 1 kHz) reaches half its level.
    const auto low = MsLevels(s.out(), 1000);
    const float vowel = testing::Rms(std::vector<float>(low.begin() + 250, low.begin() + 350));
    size_t arrival = 0;
    while (arrival < low.size() && low[arrival] < 0.5f * vowel) ++arrival;
    EXPECT_LE(arrival, 185u);
    EXPECT_GE(arrival, c.min_arrival_ms);
    if (c.hiss_first) {
      // Energy in the first 23 ms, most of it above the vowel's formants.
      EXPECT_GT(testing::Rms(s.out(), 0, 1024), 0.02f * vowel);
      EXPECT_GT(BandShareDb(s.out(), 0, 2500, 20000, 1024), -3) << "the hiss comes first";
    }
  }
}

// The second note of a two-syllable text, sung for `seconds` after a first note of
// `first_seconds` and a rest of 50 ms.
std::vector<float> SecondNote(const char* text, double first_seconds, int note, double seconds) {
  Sung s(text);
  s.On(Voice(), kMale);
  s.Run(first_seconds);
  s.Off(kMale);
  s.Run(0.05);
  const size_t next = s.now();
  s.On(Voice(), note);
  s.Run(seconds);
  return std::vector<float>(s.out().begin() + static_cast<long>(next), s.out().end());
}

// Consonants follow the pace of the song: after a long note the next syllable's "s" lasts about
// 1.6 times as long as after a short one (speech's length), so its vowel comes later. A stretch
// that ignores the pace, or none at all, fails.
TEST(SingerTest, ConsonantsStretchWithThePaceOfTheSong) {
  auto vowel_arrival_ms = [](double note_seconds) {
    const auto low = MsLevels(SecondNote("sa sa", note_seconds, kMale + 2, 0.4), 1000);
    const float vowel = testing::Rms(std::vector<float>(low.begin() + 250, low.begin() + 350));
    size_t arrival = 0;
    while (arrival < low.size() && low[arrival] < 0.5f * vowel) ++arrival;
    return static_cast<int>(arrival);
  };
  const int fast = vowel_arrival_ms(0.12), slow = vowel_arrival_ms(0.4);
  EXPECT_GE(fast, 70);
  EXPECT_LE(fast, 110) << "a short note keeps speech's lengths";
  EXPECT_GE(slow - fast, 35) << "a long one stretches them: " << fast << " " << slow;
  EXPECT_LE(slow, 180);
}

// A nasal's murmur: clearly heard (about 10 dB under its vowel, not 20, nor as loud), low, and
// with the hole that the closed mouth cuts into it (near 1 kHz for "m", 1.7 kHz for "n").
TEST(SingerTest, ANasalMurmursLowWithItsZero) {
  struct Case {
    const char* syllable;
    double zero_lo, zero_hi;
  };
  for (const Case& c : {Case{"ma", 850, 1150}, Case{"na", 1500, 1900}}) {
    SCOPED_TRACE(c.syllable);
    Sung s(c.syllable);
    s.On(Voice(), kMale);
    s.Run(0.4);
    const size_t from = Frames(0.015), to = Frames(0.045);
    const float murmur = testing::Rms(s.out(), from, to);
    const float vowel = testing::Rms(s.out(), Frames(0.2), Frames(0.3));
    EXPECT_GT(murmur, 0.25f * vowel);
    EXPECT_LT(murmur, 0.7f * vowel) << "a murmur as loud as its vowel is heard as a vowel";
    EXPECT_LT(BandShareDb(s.out(), from, c.zero_lo, c.zero_hi, 1024) -
                  BandShareDb(s.out(), from, 150, 400, 1024),
              -25);
  }
}

// Centre of gravity of the spectrum between lo and hi Hz (`size` frames from `from`): where a
// formant in that band is.
double CentroidHz(const std::vector<float>& x, size_t from, double lo, double hi, size_t size) {
  const auto mag = testing::Spectrum(
      std::vector<float>(x.begin() + static_cast<long>(from), x.begin() + static_cast<long>(from + size)));
  const double bin_hz = kSampleRateF / static_cast<double>(size);
  double sum = 0, weighted = 0;
  for (size_t i = 1; i < mag.size(); ++i) {
    const double hz = static_cast<double>(i) * bin_hz;
    if (hz < lo || hz >= hi) continue;
    sum += mag[i] * mag[i];
    weighted += hz * mag[i] * mag[i];
  }
  return weighted / sum;
}

// The second formant's movement out of a consonant tells which consonant it was: out of a nasal
// it glides for 20-40 ms although the mouth opens at once, and out of "w" or "j" the movement is
// the sound. A formant that jumps to the vowel (within a few milliseconds) leaves only the
// murmur or a blip to tell them apart.
TEST(SingerTest, TheSecondFormantGlidesOutOfANasalOrAGlideIntoTheVowel) {
  struct Case {
    const char* syllable;
    double consonant_ms;  // from the note's start
    double min_shift_hz;  // how far F2 still is from the vowel's, towards the consonant's
  };
  // Vowels whose F1 lies under the measured band, so that the band shows F2 alone. A formant
  // that jumps leaves 10 Hz of the 950 from "n" to "u" after 3 ms, 510 of the 1,610 from "w" to
  // "i" and 590 of the 1,350 from "j" to "u".
  for (const Case& c : {Case{"nu", 50, 60}, Case{"wi", 65, 650}, Case{"ju", 60, 690}}) {
    SCOPED_TRACE(c.syllable);
    Sung s(c.syllable);
    s.On(Voice(), kMale);
    s.Run(0.5);
    const double vowel = CentroidHz(s.out(), Frames(0.3), 600, 2600, 2048);
    const double consonant = CentroidHz(s.out(), Frames(c.consonant_ms * 0.001 - 0.03), 600, 2600, 1024);
    const double early = CentroidHz(s.out(), Frames(c.consonant_ms * 0.001 + 0.003), 600, 2600, 1024);
    EXPECT_GT((early - vowel) * (consonant > vowel ? 1 : -1), c.min_shift_hz);
    // ... and it gets there: a tenth of a second later the vowel is in place.
    const double late = CentroidHz(s.out(), Frames(c.consonant_ms * 0.001 + 0.1), 600, 2600, 1024);
    EXPECT_NEAR(late / vowel, 1.0, 0.08);
  }
}

// In a slow song the glides stretch with the consonants, and after a long note the formants leave
// them more slowly too: "w" and "r" whose formants snap to the vowel within 25 ms after a
// drawn-out glide are heard as "wind" and "free" for "one" and "three". After a short note they
// keep the quick glide. The stretch of "w" alone (65 to 104 ms) brings F2 to the vowel about 40
// ms later; the slower glide adds as much again.
TEST(SingerTest, FormantsLeaveAGlideMoreSlowlyInASlowSong) {
  // When F2 gets within 10 % of the vowel's, in ms from the note's start.
  auto arrival_ms = [](double last_note_seconds) {
    const std::vector<float> x = SecondNote("wa wi", last_note_seconds, kMale, 0.5);
    const double vowel = CentroidHz(x, Frames(0.35), 600, 2600, 2048);
    int ms = 0;
    auto off = [&](int at) {
      return std::abs(CentroidHz(x, Frames(at * 0.001), 600, 2600, 1024) / vowel - 1);
    };
    while (ms < 300 && off(ms) > 0.1) ms += 2;
    return ms;
  };
  const int fast = arrival_ms(0.12), slow = arrival_ms(0.4);
  EXPECT_LE(fast, 120) << "a short note keeps the quick glide";
  EXPECT_GE(slow - fast, 65) << fast << " " << slow;
}

// "t" breathes through its own formants, where the tongue still is behind the teeth, whatever
// vowel follows: its aspiration is the same before "a", "u" and "i". Breathed through the vowel's
// formants, it lay 1 kHz lower before "a" than before "i" (the band's centroid), and it was heard
// less often. "k" breathes through its own before a front vowel ("i", "e", "E": the same) and
// through the vowel's before a back one; "p" always through the vowel's. Through their own
// formants everywhere, the tunes lost words ("score" heard as "start").
TEST(SingerTest, AStopBreathesThroughItsOwnPlaceOrTheVowels) {
  auto aspiration_hz = [](char stop, char vowel) {
    const char syllable[] = {stop, vowel, 0};
    Sung s(syllable);
    s.On(Voice(), kMale);
    s.Run(0.2);
    // After silence: an 8 ms closure, an 8 ms burst, then 30 ms of aspiration.
    return CentroidHz(s.out(), Frames(0.018), 600, 3000, 1024);
  };
  auto spread_hz = [&](char stop, const char* vowels) {
    double lo = 1e9, hi = 0;
    for (const char* v = vowels; *v; ++v) {
      const double hz = aspiration_hz(stop, *v);
      lo = std::min(lo, hz);
      hi = std::max(hi, hz);
    }
    return hi - lo;
  };
  struct Case {
    char stop;
    const char* alike;    // vowels before which the aspiration is the same (within 100 Hz)
    const char* apart;    // and before which it moves by at least min_apart_hz
    double min_apart_hz;
  };
  for (const Case& c : {Case{'t', "aui", "", 0}, Case{'k', "ieE", "aui", 400},
                        Case{'p', "", "aui", 800}}) {
    SCOPED_TRACE(c.stop);
    EXPECT_LE(spread_hz(c.stop, c.alike), 100);
    if (*c.apart) EXPECT_GE(spread_hz(c.stop, c.apart), c.min_apart_hz);
  }
}

// A short rest after a word must not swallow its closing consonants: the next note lets them
// finish, hurried, before its own syllable.
TEST(SingerTest, ClosingConsonantsSurviveAShortRest) {
  Sung s("as ma");
  s.On(Voice(), kMale);
  s.Run(0.3);
  s.Off(kMale);
  s.Run(0.02);
  const size_t next = s.now();
  s.On(Voice(), kMale + 2);
  s.Run(0.3);
  // The "s" still hisses in the 23 ms after the next note began ("m" has no hiss), and stops
  // soon after: then the band holds only the breath of the upper formants (about -23 dB of the
  // murmur, -32 dB of the held vowel), far under a hiss.
  EXPECT_GT(BandShareDb(s.out(), next, 4000, 10000, 1024), -6);
  EXPECT_LT(BandShareDb(s.out(), next + Frames(0.08), 4000, 10000, 1024), -18);
  EXPECT_LT(BandShareDb(s.out(), next + Frames(0.2), 4000, 10000, 1024), -26);
}

// A diphthong: while its first vowel is held, the formants drift half of the way towards the
// second over 0.3 s (the glide of speech takes the whole vowel); the rest of the glide comes at
// the note's end. A vowel that stays put, or that glides all the way before the note ends, fails.
TEST(SingerTest, ADiphthongDriftsTowardsItsSecondVowelAndEndsThereWithTheNote) {
  Sung s("aI");
  s.On(Voice(), kMale);
  s.Run(0.5);
  // "a" has F2 near 1.1 kHz, "I" near 2 kHz; halfway is near 1.55 kHz.
  auto band_db = [&](size_t from, double lo, double hi) {
    return BandShareDb(s.out(), from, lo, hi, 2048);
  };
  auto a_f2 = [&](size_t from) { return band_db(from, 950, 1250); };
  auto half_f2 = [&](size_t from) { return band_db(from, 1400, 1700); };
  auto i_f2 = [&](size_t from) { return band_db(from, 1850, 2200); };
  const size_t start = Frames(0.02), held = Frames(0.45);
  EXPECT_GT(a_f2(start) - half_f2(start), 10) << "the first vowel first";
  EXPECT_GT(half_f2(held) - a_f2(held), 10) << "drifted from it";
  EXPECT_GT(half_f2(held) - i_f2(held), 6) << "but only halfway";
  const size_t off = s.now();
  s.Off(kMale);
  s.Run(0.3);
  const size_t end = off + Frames(0.06);
  EXPECT_GT(i_f2(end) - i_f2(held), 4) << "the rest of the glide with the note's end";
}

// A held lax vowel leans towards the neutral vowel as it goes on, as in speech: "I" (F2 near 2
// kHz) drifts half of the way to "@" (1.5 kHz) over 0.3 s; held flat it is heard as a tense
// vowel. A tense vowel ("i") stays put.
TEST(SingerTest, AHeldLaxVowelLeansTowardsTheNeutralVowelAndATenseOneStaysPut) {
  struct Case {
    const char* vowel;
    double min_ratio, max_ratio;  // F2's centroid late in the note over early in it
  };
  for (const Case& c : {Case{"I", 0.8, 0.93}, Case{"i", 0.97, 1.03}}) {
    SCOPED_TRACE(c.vowel);
    Sung s(c.vowel);
    s.On(Voice(), kMale);
    s.Run(0.5);
    const double early = CentroidHz(s.out(), Frames(0.03), 1200, 2600, 2048);
    const double late = CentroidHz(s.out(), Frames(0.4), 1200, 2600, 2048);
    EXPECT_GT(late / early, c.min_ratio);
    EXPECT_LT(late / early, c.max_ratio);
  }
}

// A reduced syllable ("~"): its vowel is short, and the rest of the note holds the next
// syllable's first sound when that is a fricative (here the hiss of "s"), else silence; a short
// note still gets its closing sounds; the next note sings the next syllable, fully. Held like
// any other syllable, or read with the mark as a syllable of its own, it fails.
TEST(SingerTest, AReducedSyllableIsShortAndLeadsIntoTheNextOne) {
  struct Case {
    const char* text;
    bool marked, hiss;  // whether the first note is reduced, and holds a hiss
  };
  for (const Case& c : {Case{"D@~ sVn", true, true}, Case{"D@~ kVp", true, false},
                        Case{"D@ sVn", false, false}}) {
    SCOPED_TRACE(c.text);
    Sung s(c.text);
    s.On(Voice(kFemaleTract), kFemale);
    s.Run(0.4);
    s.Off(kFemale);
    s.Run(0.04);
    const size_t next = s.now();
    s.On(Voice(kFemaleTract), kFemale + 2);
    s.Run(0.4);
    const auto low = MsLevels(s.out(), 1000);
    const float vowel = *std::max_element(low.begin(), low.begin() + 200);  // the schwa
    const float late = testing::Rms(std::vector<float>(low.begin() + 250, low.begin() + 380));
    const double hiss = BandShareDb(s.out(), Frames(0.3), 4000, 10000, 2048);
    if (c.marked) {
      EXPECT_LT(late, 0.1f * vowel) << "the vowel is short";
    } else {
      EXPECT_GT(late, 0.7f * vowel) << "the vowel is held";
    }
    if (c.hiss) {
      EXPECT_GT(hiss, -6) << "the next word's \"s\" leads in";
    } else {
      EXPECT_LT(hiss, -18);
    }
    // The next note sings its own syllable, its vowel held as loud as an unreduced one.
    const size_t at = (next + Frames(0.3)) / Frames(0.001);
    EXPECT_GT(low[at], 0.7f * vowel);
  }
  // A short note: the closing "nd" of a reduced "and" still sounds after the note-off (voiced
  // "n", then the "d"), where a plain release would fall silent at once.
  Sung s("And~ kVp");
  s.On(Voice(kFemaleTract), kFemale);
  s.Run(0.06);
  const size_t off = s.now();
  s.Off(kFemale);
  s.Run(0.2);
  const auto low = MsLevels(s.out(), 1000);
  EXPECT_GT(low[off / Frames(0.001) + 40], 0.1f * low[off / Frames(0.001) - 10]);
}

// Pitch bend: the sung pitch moves by the bend, and a glide in progress goes on underneath it
// (neither restarting nor jumping to its target).
TEST(SingerTest, PitchBendOffsetsThePitchAndAGlideGoesOnUnderIt) {
  for (const float bend : {0.0f, 2.0f, -1.5f, 12.0f}) {
    SCOPED_TRACE(bend);
    Sung s("a");
    s.singer().PitchBend(bend);
    s.On(Voice(), 52);
    s.Run(0.4);
    const double expected = NoteHz(52 + bend);
    EXPECT_NEAR(PitchHz(s.out(), Frames(0.3), 2048, expected) / expected, 1.0, 0.005);
  }

  auto gliding = Voice();
  gliding[p::kGlideTime] = 50;  // about 0.12 s
  Sung plain("a a"), bent("a a");
  for (Sung* s : {&plain, &bent}) {
    s->On(gliding, 48);
    s->Run(0.2);
    s->On(gliding, 60);
    s->Run(0.03);
  }
  bent.singer().PitchBend(3);
  plain.Run(0.05);
  bent.Run(0.05);
  EXPECT_FLOAT_EQ(bent.singer().pitch(), plain.singer().pitch());
  EXPECT_GT(plain.singer().pitch(), 50);  // still on its way up
  EXPECT_LT(plain.singer().pitch(), 59);
  // Both glide alike; the bent one sounds three semitones higher all the way.
  const size_t at = plain.now() - 2048;
  const double plain_hz = PitchHz(plain.out(), at, 1024, NoteHz(plain.singer().pitch() - 1));
  const double bent_hz = PitchHz(bent.out(), at, 1024, NoteHz(plain.singer().pitch() + 2));
  EXPECT_NEAR(bent_hz / plain_hz, std::exp2(3 / 12.0), 0.02);
  bent.Run(1.0);
  EXPECT_NEAR(PitchHz(bent.out(), bent.now() - 4096, 2048, NoteHz(63)) / NoteHz(63), 1.0, 0.005);
}

// Too loud in the band: a sung vowel sits a few dB under a plain saw voice of the same volume,
// velocity and note.
TEST(SingerTest, TheSingerSitsUnderAnInstrumentOfTheSameVolume) {
  testing::VectorSource source;
  source.AddPatch(testing::BasicPatch());
  source.AddPatch(Voice());
  source.AddText("a");
  Engine engine;
  const uint8_t globals[kGlobalParams] = {};
  double level[2];
  for (int singer = 0; singer < 2; ++singer) {
    engine.Reset(&source, globals, kGlobalParams);
    const int channel = singer ? kSpeechChannelIndex : 0;
    engine.ProgramChange(channel, singer);
    engine.NoteOn(channel, kMale, 100);
    const auto left = testing::Left(testing::RenderF(engine, kSampleRate / 2));
    level[singer] = 20 * std::log10(testing::Rms(left, Frames(0.25)));
  }
  EXPECT_LT(level[1] - level[0], -4.0);
  EXPECT_GT(level[1] - level[0], -12.0);
}

}  // namespace
}  // namespace rn::synth
