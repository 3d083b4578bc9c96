// The voice as an instrument: measured on renders, each case names the fault it catches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <vector>

#include "synth/engine.h"
#include "synth/params.h"
#include "synth_test_util.h"

namespace rn::synth {
namespace {

using testing::BasicPatch;
using testing::Left;
using testing::Mod;
using testing::RenderF;
using testing::Rms;

class VoiceTest : public ::testing::Test {
 protected:
  void Start() {
    engine_ = std::make_unique<Engine>();
    engine_->Reset(&source_, globals_, kGlobalParams);
  }
  std::vector<float> Render(double seconds) {
    return RenderF(*engine_, static_cast<uint32_t>(seconds * kSampleRate));
  }
  testing::VectorSource source_;
  uint8_t globals_[kGlobalParams] = {};
  std::unique_ptr<Engine> engine_;
};

double Mean(const std::vector<float>& x, size_t from, size_t to) {
  double s = 0;
  for (size_t i = from; i < to; ++i) s += x[i];
  return s / static_cast<double>(to - from);
}

// A raw oscillator, no filter, full sustain.
std::array<uint8_t, kPatchParams> RawPatch(int wave) {
  auto b = BasicPatch();
  b[p::kOscWave] = static_cast<uint8_t>(wave);
  b[p::kFilterType] = 0;
  b[p::kEnv1 + p::kEnvSustain] = 127;
  b[p::kVolume] = 127;
  return b;
}

// DC: a minimum-phase step residual that does not sum to zero leaves an offset that grows with
// the note; asymmetric stages (drive, clipping of a pulse, feedback FM) make their own.
struct DcCase {
  const char* name;
  int wave;
  int byte = -1, value = 0;  // one more setting, or none
};
void PrintTo(const DcCase& c, std::ostream* os) { *os << c.name; }

class DcTest : public VoiceTest, public ::testing::WithParamInterface<DcCase> {};

TEST_P(DcTest, DcStaysBelowMinus60DbOfRmsAtEveryNote) {
  const DcCase& c = GetParam();
  auto patch = RawPatch(c.wave);
  if (c.byte >= 0) patch[c.byte] = static_cast<uint8_t>(c.value);
  source_.AddPatch(patch);
  for (int note = 24; note <= 108; note += 12) {
    Start();
    engine_->NoteOn(0, note, 100);
    const auto left = Left(Render(1.5));
    // Whole cycles over about a second once the voice has settled (the DC blocker, if any, has
    // done its work): a part cycle would read as DC.
    const double period = kSampleRate / NoteHz(static_cast<float>(note));
    const size_t from = 22050;
    const size_t to = from + static_cast<size_t>(std::lround(std::floor(44100 / period) * period));
    const double dc = std::fabs(Mean(left, from, to));
    const double rms = Rms(left, from, to);
    ASSERT_GT(rms, 0.01) << "note " << note;
    EXPECT_LT(20 * std::log10(dc / rms + 1e-12), -60.0) << "note " << note;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Waves, DcTest,
    ::testing::Values(DcCase{"Saw", 0}, DcCase{"Pulse", 1, p::kOscWidth, 90},
                      DcCase{"Square", 1}, DcCase{"Triangle", 2}, DcCase{"Sine", 3},
                      DcCase{"SawSoftClipped", 0, p::kDistType, 1},
                      DcCase{"PulseFolded", 1, p::kDistType, 3},
                      DcCase{"SineFeedbackFm", 3, p::kOscPm, 70}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Strongest line below 20 kHz that is no harmonic of f0, in dB under the fundamental: what a
// listener hears of aliasing (folded partials above 20 kHz are inaudible).
double AudibleAliasDb(const std::vector<float>& x, double f0) {
  const auto mag = testing::Spectrum(x);
  const double bin_hz = 44100.0 / static_cast<double>(x.size());
  const auto f0_bin = static_cast<size_t>(std::lround(f0 / bin_hz));
  double fundamental = 0;
  for (size_t i = f0_bin - 3; i <= f0_bin + 3; ++i) fundamental = std::max(fundamental, mag[i]);
  double worst = 0;
  for (size_t i = 8; i < mag.size() && i * bin_hz < 20000; ++i) {
    const double h = i * bin_hz / f0;
    if (std::fabs(h - std::round(h)) * f0 < 8 * bin_hz) continue;
    worst = std::max(worst, mag[i]);
  }
  return 20 * std::log10(worst / fundamental);
}

// The nonlinear stages at their hardest: a 2 kHz sine through each curve at full drive. Without
// oversampling and antiderivative antialiasing, the folded partials sit 20 to 50 dB down.
struct AliasCase {
  const char* name;
  int dist_type;  // 0: none
  int byte = -1, value = 0;
  int note = 95;  // 1,975.5 Hz
};
void PrintTo(const AliasCase& c, std::ostream* os) { *os << c.name; }
class NonlinearAliasTest : public VoiceTest, public ::testing::WithParamInterface<AliasCase> {};

TEST_P(NonlinearAliasTest, FoldedPartialsStay50DbUnderTheFundamental) {
  const AliasCase& c = GetParam();
  auto patch = RawPatch(3);
  patch[p::kVolume] = 90;
  if (c.dist_type > 0) {
    patch[p::kDistType] = static_cast<uint8_t>(c.dist_type);
    patch[p::kDistDrive] = 127;
    patch[p::kDistMix] = 127;
  }
  if (c.byte >= 0) patch[c.byte] = static_cast<uint8_t>(c.value);
  source_.AddPatch(patch);
  Start();
  engine_->NoteOn(0, c.note, 127);
  auto left = Left(Render(1.0));
  std::vector<float> window(left.begin() + 8192, left.begin() + 8192 + 16384);
  EXPECT_LT(AudibleAliasDb(window, NoteHz(static_cast<float>(c.note))), -50.0);
}

INSTANTIATE_TEST_SUITE_P(
    Stages, NonlinearAliasTest,
    ::testing::Values(AliasCase{"SoftClip", 1}, AliasCase{"HardClip", 2}, AliasCase{"Fold", 3},
                      // The hardest soft clip that still runs at twice the rate.
                      AliasCase{"SoftClipModerate", 1, p::kDistDrive, 63},
                      // The hardest soft clip that runs at the sample rate.
                      AliasCase{"SoftClipGentle", 1, p::kDistDrive, 42},
                      AliasCase{"FoldGentle", 3, p::kDistDrive, 38},
                      AliasCase{"Crush", 4},
                      // Deepest feedback on the highest octaves: must stay a tone, not noise.
                      AliasCase{"FeedbackFm", 0, p::kOscPm, 127},
                      AliasCase{"FeedbackFmLow", 0, p::kOscPm, 127, 60},
                      AliasCase{"FilterDrive", 0, p::kFilterDrive, 127}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Frequency of a steady tone from its zero crossings.
double ToneHz(const std::vector<float>& x, size_t from, size_t to) {
  size_t first = 0, last = 0, count = 0;
  for (size_t i = from + 1; i < to; ++i) {
    if (x[i - 1] < 0 && x[i] >= 0) {
      if (count == 0) first = i;
      last = i;
      ++count;
    }
  }
  return count > 1 ? (count - 1) * 44100.0 / static_cast<double>(last - first) : 0.0;
}

// Pitch bend moves the pitch by the patch's range (2 semitones unless a "set" entry says
// otherwise), and a centred bend changes nothing.
struct BendCase {
  const char* name;
  int value;        // 0..16383
  int range = -1;   // kBendRange set entry, or the default
  double semitones;
};
void PrintTo(const BendCase& c, std::ostream* os) { *os << c.name; }
class BendTest : public VoiceTest, public ::testing::WithParamInterface<BendCase> {};

TEST_P(BendTest, BendMovesThePitchByTheRange) {
  const BendCase& c = GetParam();
  std::vector<Mod> mods;
  if (c.range >= 0)
    mods.push_back({kSrcSet, static_cast<uint8_t>(c.range), static_cast<uint8_t>(p::kBendRange)});
  source_.AddPatch(RawPatch(3), mods);
  Start();
  engine_->NoteOn(0, 69, 100);
  const uint8_t bend[] = {0xE0, static_cast<uint8_t>(c.value & 127),
                          static_cast<uint8_t>(c.value >> 7), 0xFD};
  engine_->Midi(bend, sizeof bend);
  const auto left = Left(Render(0.5));
  EXPECT_NEAR(ToneHz(left, 11025, 22050), 440.0 * std::pow(2.0, c.semitones / 12), 0.6);
}

INSTANTIATE_TEST_SUITE_P(
    Values, BendTest,
    ::testing::Values(BendCase{"Centre", 8192, -1, 0.0}, BendCase{"UpDefault", 16383, -1, 2.0},
                      BendCase{"DownDefault", 0, -1, -2.0}, BendCase{"UpOctave", 16383, 12, 12.0},
                      BendCase{"HalfDownFifth", 4096, 7, -3.5}, BendCase{"RangeZero", 0, 0, 0.0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A bend glides over a few milliseconds: no pitch step within one block, yet there in 20 ms.
TEST_F(VoiceTest, BendIsSmoothedFromItsFrame) {
  source_.AddPatch(RawPatch(3));
  Start();
  engine_->NoteOn(0, 69, 100);
  auto before = Left(Render(0.2));
  const uint8_t bend[] = {0xE0, 127, 127, 0xFD};
  engine_->Midi(bend, sizeof bend);
  const auto left = Left(Render(0.3));
  // The first 3 ms after the event still sound closer to 440 than to 493.9 Hz ...
  const auto early = ToneHz(left, 0, 200);
  EXPECT_LT(early, 470.0);
  // ... and 20 ms later the bend has arrived.
  EXPECT_NEAR(ToneHz(left, 2205, 13230), 493.88, 0.6);
}

// RMS above 5 kHz over a window: the brightness of a filtered saw.
double HighBandRms(const std::vector<float>& x, size_t from, size_t length) {
  std::vector<float> w(x.begin() + from, x.begin() + from + length);
  const auto mag = testing::Spectrum(w);
  double s = 0;
  for (size_t i = mag.size() * 5000 / 22050; i < mag.size(); ++i) s += mag[i] * mag[i];
  return std::sqrt(s);
}

// Controller 2 moves the cutoff. Unsmoothed, a jump arrives within one block (and a sweep
// becomes a staircase of 0.94-semitone steps); smoothed, it takes a few milliseconds.
TEST_F(VoiceTest, BrightnessControllerGlidesInsteadOfJumping) {
  auto saw = RawPatch(0);
  saw[p::kFilterType] = 5;
  saw[p::kFilterCutoff] = 40;
  saw[p::kFilterResonance] = 40;
  source_.AddPatch(saw);
  Start();
  engine_->NoteOn(0, 45, 100);
  Render(0.3);
  engine_->Controller(0, 2, 127);  // +63 steps at once
  const auto left = Left(Render(0.2));
  const double soon = HighBandRms(left, 64, 128);    // 1.5 to 4.4 ms after the event
  const double later = HighBandRms(left, 4410, 128);  // 100 ms after
  EXPECT_LT(soon, 0.5 * later);
}

// Envelope times go through the modulation entries: velocity can shorten the decay.
TEST_F(VoiceTest, VelocityShortensTheDecayThroughAModulationEntry) {
  auto pluck = RawPatch(0);
  pluck[p::kEnv1 + p::kEnvDecay] = 70;
  pluck[p::kEnv1 + p::kEnvSustain] = 0;
  pluck[p::kVelocityAmp] = 0;
  source_.AddPatch(pluck, {{kSrcVelocity, 0, static_cast<uint8_t>(p::kEnv1 + p::kEnvDecay)}});
  auto decay_time = [&](int velocity) {
    Start();
    engine_->NoteOn(0, 57, velocity);
    const auto left = Left(Render(2.0));
    const float peak = testing::Peak(left, 0, 4410);
    for (size_t at = 4410; at + 441 < left.size(); at += 441)
      if (testing::Peak(left, at, at + 441) < 0.1f * peak) return at / 44100.0;
    return 2.0;
  };
  EXPECT_LT(decay_time(127), 0.5 * decay_time(20));
}

// ---- Percussion ----

Mod Set(int slot, int value) {
  return {kSrcSet, static_cast<uint8_t>(value), static_cast<uint8_t>(slot)};
}

// A kick: a sine whose pitch falls fast from about three octaves above the note.
TEST_F(VoiceTest, PitchEnvelopeDropsAKickFromHighToItsNote) {
  auto kick = RawPatch(3);
  kick[p::kEnv1 + p::kEnvDecay] = 60;
  kick[p::kEnv1 + p::kEnvSustain] = 0;
  source_.AddPatch(kick, {Set(p::kPitchEnvAmount, 64 + 36), Set(p::kPitchEnvTime, 30)});
  Start();
  engine_->NoteOn(0, 33, 127);  // A1, 55 Hz
  const auto left = Left(Render(0.5));
  const double early = ToneHz(left, 0, 441);        // the first 10 ms
  const double late = ToneHz(left, 6615, 17640);    // 150 to 400 ms
  EXPECT_GT(early, 150.0);
  EXPECT_NEAR(late, 55.0, 1.5);
}

// A snare: the tone (oscillator 1, its own short decay) dies before the noise (oscillator 2).
TEST_F(VoiceTest, OscillatorDecaysLetToneAndNoiseFadeAtTheirOwnRates) {
  auto tone = RawPatch(3);
  tone[p::kEnv1 + p::kEnvDecay] = 70;
  tone[p::kEnv1 + p::kEnvSustain] = 0;
  tone[8 + p::kOscLevel] = 0;
  auto noise = tone;
  noise[p::kOscLevel] = 0;
  noise[8 + p::kOscWave] = 4;
  noise[8 + p::kOscLevel] = 110;
  source_.AddPatch(tone, {Set(p::kOscDecay, 35)});
  source_.AddPatch(noise, {Set(p::kOscDecay + 1, 55)});
  auto fall_time = [&](int program) {
    Start();
    engine_->ProgramChange(0, program);
    engine_->NoteOn(0, 52, 127);
    const auto left = Left(Render(1.0));
    const float peak = testing::Peak(left, 0, 882);
    for (size_t at = 882; at + 441 < left.size(); at += 441)
      if (testing::Peak(left, at, at + 441) < 0.05f * peak) return at / 44100.0;
    return 1.0;
  };
  const double tone_time = fall_time(0), noise_time = fall_time(1);
  EXPECT_LT(tone_time, 0.15);
  EXPECT_GT(noise_time, 1.5 * tone_time);
}

// An open hat on one channel is cut by the closed hat on another when both share a choke group.
TEST_F(VoiceTest, ClosedHatChokesTheOpenOne) {
  auto hat = RawPatch(4);
  hat[p::kFilterType] = 3;
  hat[p::kFilterCutoff] = 110;
  hat[p::kEnv1 + p::kEnvDecay] = 75;
  hat[p::kEnv1 + p::kEnvSustain] = 0;
  source_.AddPatch(hat, {Set(p::kChokeGroup, 1)});
  auto closed = hat;
  closed[p::kEnv1 + p::kEnvDecay] = 20;
  closed[p::kVolume] = 1;  // nearly silent: what is left after the choke is the open hat's
  source_.AddPatch(closed, {Set(p::kChokeGroup, 1)});
  auto tail_rms = [&](bool choke) {
    Start();
    engine_->ProgramChange(1, 1);
    engine_->NoteOn(0, 46, 110);
    Render(0.1);
    if (choke) engine_->NoteOn(1, 42, 110);
    const auto left = Left(Render(0.3));
    return Rms(left, 882, 4410);  // 20 to 100 ms after the closed hat
  };
  EXPECT_LT(tail_rms(true), 0.01 * tail_rms(false));
}

// Noise colour: the width byte of a noise oscillator darkens it without losing its level.
TEST_F(VoiceTest, NoiseColourDarkensNoise) {
  auto centroid = [&](int colour) {
    testing::VectorSource src;
    auto noise = RawPatch(4);
    noise[p::kOscWidth] = static_cast<uint8_t>(colour);
    src.AddPatch(noise);
    Engine e;
    e.Reset(&src, globals_, kGlobalParams);
    e.NoteOn(0, 60, 100);
    const auto left = Left(RenderF(e, 20000));
    std::vector<float> w(left.begin() + 2048, left.begin() + 2048 + 16384);
    const auto mag = testing::Spectrum(w);
    double num = 0, den = 0;
    for (size_t i = 1; i < mag.size(); ++i) {
      num += i * mag[i] * mag[i];
      den += mag[i] * mag[i];
    }
    return std::make_pair(num / den * 22050.0 / mag.size(), Rms(left, 2048, 18432));
  };
  const auto white = centroid(0), dark = centroid(90);
  EXPECT_GT(white.first, 9000.0);
  EXPECT_LT(dark.first, 0.3 * white.first);
  EXPECT_NEAR(dark.second / white.second, 1.0, 0.35);
}

// Stereo unison: with width the copies spread left and right; without it the voice is mono.
TEST_F(VoiceTest, UnisonWidthSpreadsTheCopies) {
  auto correlation = [&](int width) {
    testing::VectorSource src;
    auto pad = RawPatch(0);
    pad[p::kOscUnison] = 90;
    pad[p::kFilterType] = 1;
    pad[p::kFilterCutoff] = 100;
    src.AddPatch(pad, {Set(p::kUnisonWidth, width)});
    Engine e;
    e.Reset(&src, globals_, kGlobalParams);
    e.NoteOn(0, 57, 100);
    const auto out = RenderF(e, 44100);
    double lr = 0, ll = 0, rr = 0;
    for (size_t i = 4410; i < 44100; ++i) {
      const double l = out[2 * i], r = out[2 * i + 1];
      lr += l * r;
      ll += l * l;
      rr += r * r;
    }
    return lr / std::sqrt(ll * rr);
  };
  EXPECT_GT(correlation(0), 0.9999);
  EXPECT_LT(correlation(127), 0.7);
}

// Stereo unison through both filters: the side signal takes the filters too, in series and in
// parallel routing, so a dark pad is dark on both sides (not a bright saw in the difference).
TEST_F(VoiceTest, UnisonSideSignalIsFilteredWithBothFiltersOn) {
  for (const int routing : {0, 127}) {
    SCOPED_TRACE(routing ? "parallel" : "series");
    testing::VectorSource src;
    auto pad = RawPatch(0);
    pad[p::kOscUnison] = 90;
    for (int f = 0; f < 2; ++f) {
      pad[p::kFilterType + f * p::kFilterStride] = 1;
      pad[p::kFilterCutoff + f * p::kFilterStride] = 45;
      pad[p::kFilterResonance + f * p::kFilterStride] = 0;
    }
    pad[p::kFilterRouting] = static_cast<uint8_t>(routing);
    src.AddPatch(pad, {Set(p::kUnisonWidth, 127)});
    Engine e;
    e.Reset(&src, globals_, kGlobalParams);
    e.NoteOn(0, 45, 100);
    const auto out = RenderF(e, 4410 + 16384);
    std::vector<float> side(16384);
    for (size_t i = 0; i < side.size(); ++i)
      side[i] = out[2 * (4410 + i)] - out[2 * (4410 + i) + 1];
    const auto mag = testing::Spectrum(side);
    double high = 0, all = 0;
    for (size_t i = 1; i < mag.size(); ++i) {
      all += mag[i] * mag[i];
      if (i * 22050.0 / mag.size() > 4000.0) high += mag[i] * mag[i];
    }
    ASSERT_GT(all, 0.0);
    EXPECT_LT(high / all, 1e-4);  // an unfiltered saw keeps about 3 % above 4 kHz
  }
}

}  // namespace
}  // namespace rn::synth
