// Mixing tools, measured on renders: ducking, the channel EQ, tempo-synced delay times, the
// true-peak limiter and the master gain.
#include <ebur128.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "synth/engine.h"
#include "synth/player.h"
#include "synth_test_util.h"
#include "tune/writer.h"

namespace rn::synth {
namespace {

using testing::Mod;
using testing::VectorSource;

constexpr double kCeilingDb = -1.0;  // dBTP

double Db(double ratio) {
  return 20.0 * std::log10(ratio);
}
double NoteFrequency(int note) {
  return 440.0 * std::pow(2.0, (note - 69) / 12.0);
}
Mod Set(int slot, int value) {
  return {kSrcSet, static_cast<uint8_t>(value), static_cast<uint8_t>(slot)};
}

// A sine at full level: no filter, quick attack, full sustain, short release, velocity ignored.
std::array<uint8_t, kPatchParams> SinePatch() {
  auto b = NeutralPatch();
  b[p::kOscWave] = 3;
  b[p::kOscLevel] = 127;
  b[p::kEnv1 + p::kEnvAttack] = 4;
  b[p::kEnv1 + p::kEnvSustain] = 127;
  b[p::kEnv1 + p::kEnvRelease] = 20;
  b[p::kVolume] = 127;
  return b;
}

// A kick-like hit: the sine with no sustain, gone about 0.3 s after it starts.
std::array<uint8_t, kPatchParams> KickPatch() {
  auto b = SinePatch();
  b[p::kEnv1 + p::kEnvAttack] = 0;
  b[p::kEnv1 + p::kEnvDecay] = 40;
  b[p::kEnv1 + p::kEnvSustain] = 0;
  b[p::kEnv1 + p::kEnvRelease] = 40;
  return b;
}

// Global bytes including the ones past 22 (master boost, delay sync).
std::vector<uint8_t> Globals() {
  return std::vector<uint8_t>(kGlobalSlots, 0);
}

std::vector<float> Channel(const std::vector<float>& interleaved, int c) {
  std::vector<float> x(interleaved.size() / 2);
  for (size_t i = 0; i < x.size(); ++i) x[i] = interleaved[2 * i + c];
  return x;
}

// The largest magnitude of each window of `window` frames: the amplitude of a tone whose period
// is shorter than the window.
std::vector<float> PeakEnvelope(const std::vector<float>& x, size_t window) {
  std::vector<float> env;
  for (size_t i = 0; i + window <= x.size(); i += window)
    env.push_back(testing::Peak(x, i, i + window));
  return env;
}

// An 8x oversampling true-peak meter written apart from the limiter: a Blackman-Harris windowed
// sinc over 32 samples for each of the seven points between two samples.
double TruePeak8x(const std::vector<float>& interleaved) {
  constexpr int kHalf = 16, kFactor = 8;
  double h[kFactor][2 * kHalf];
  for (int j = 1; j < kFactor; ++j) {
    for (int k = 0; k < 2 * kHalf; ++k) {
      const double t = (k - (kHalf - 1)) - static_cast<double>(j) / kFactor;
      const double x = (t + kHalf) / (2.0 * kHalf);  // 0..1 across the window
      const double w = 0.35875 - 0.48829 * std::cos(2 * M_PI * x) +
                       0.14128 * std::cos(4 * M_PI * x) - 0.01168 * std::cos(6 * M_PI * x);
      h[j][k] = std::sin(M_PI * t) / (M_PI * t) * w;
    }
  }
  double peak = 0;
  const size_t frames = interleaved.size() / 2;
  for (int c = 0; c < 2; ++c) {
    for (size_t n = 0; n < frames; ++n) {
      peak = std::max(peak, std::fabs(static_cast<double>(interleaved[2 * n + c])));
      if (n < kHalf - 1 || n + kHalf >= frames) continue;
      for (int j = 1; j < kFactor; ++j) {
        double y = 0;
        for (int k = 0; k < 2 * kHalf; ++k)
          y += h[j][k] * interleaved[2 * (n + k - (kHalf - 1)) + c];
        peak = std::max(peak, std::fabs(y));
      }
    }
  }
  return peak;
}

// libebur128's true peak (ITU-R BS.1770-4, 4x), the larger of the two channels.
double EburTruePeak(const std::vector<float>& interleaved) {
  ebur128_state* st = ebur128_init(2, kSampleRate, EBUR128_MODE_TRUE_PEAK);
  EXPECT_NE(st, nullptr);
  if (!st) return 1e9;
  ebur128_add_frames_float(st, interleaved.data(), interleaved.size() / 2);
  double peak = 0;
  for (unsigned c = 0; c < 2; ++c) {
    double v = 0;
    ebur128_true_peak(st, c, &v);
    peak = std::max(peak, v);
  }
  ebur128_destroy(&st);
  return peak;
}

class MixTest : public ::testing::Test {
 protected:
  void SetUp() override { engine_ = std::make_unique<Engine>(); }
  void Start(const std::vector<uint8_t>& globals = Globals()) {
    engine_->Reset(&source_, globals.data(), static_cast<uint32_t>(globals.size()));
  }
  std::vector<float> Render(double seconds) {
    return testing::RenderF(*engine_, static_cast<uint32_t>(seconds * kSampleRate));
  }
  void Append(std::vector<float>* out, double seconds) {
    const auto more = Render(seconds);
    out->insert(out->end(), more.begin(), more.end());
  }
  VectorSource source_;
  std::unique_ptr<Engine> engine_;
};

// ---- Ducking ----

struct DuckCase {
  int depth;          // kDuckDepth byte
  double nominal_db;  // the dip at the source's full level
};

void PrintTo(const DuckCase& c, std::ostream* os) {
  *os << "depth " << c.depth;
}

class DuckTest : public MixTest, public ::testing::WithParamInterface<DuckCase> {};

// A sustained tone on channel 2 ducked by kicks on channel 1. The kicks' channel is turned down
// to nothing, so the output is the ducked tone alone while the kicks' envelopes still drive it.
TEST_P(DuckTest, PadDipsOnEachKickAndComesBackWithoutClicks) {
  const DuckCase& dc = GetParam();
  constexpr int kPadNote = 84;  // 1,046 Hz: a 64-frame window holds more than a period
  source_.AddPatch(KickPatch());
  source_.AddPatch(SinePatch(), {Set(p::kDuckSource, 1), Set(p::kDuckDepth, dc.depth)});
  Start();
  engine_->Controller(0, 7, 0);
  engine_->ProgramChange(1, 1);
  engine_->NoteOn(1, kPadNote, 100);
  auto out = Render(0.3);
  std::vector<size_t> kicks;
  for (int k = 0; k < 4; ++k) {
    kicks.push_back(out.size() / 2 + Engine::Latency());
    engine_->NoteOn(0, 36, 127);
    Append(&out, 0.25);
    engine_->NoteOff(0, 36);
    Append(&out, 0.25);
  }
  const auto pad = Channel(out, 1);
  constexpr size_t kWindow = 64;
  const auto env = PeakEnvelope(pad, kWindow);
  const float before = testing::Peak(pad, 8000, kicks[0] - 100);
  ASSERT_GT(before, 0.05f);
  const double ms_per_window = 1000.0 * kWindow / kSampleRate;

  for (size_t k = 0; k < kicks.size(); ++k) {
    SCOPED_TRACE(k);
    const size_t first = kicks[k] / kWindow;
    const size_t last = first + static_cast<size_t>(0.45 * kSampleRate / kWindow);
    size_t deepest = first;
    for (size_t w = first; w < last; ++w)
      if (env[w] < env[deepest]) deepest = w;
    const double dip = -Db(env[deepest] / before);
    EXPECT_GE(dip, 0.75 * dc.nominal_db);
    EXPECT_LE(dip, 1.02 * dc.nominal_db);
    // A fast attack: 90 % of the dip (in dB) within 6 ms of the kick.
    size_t reached = first;
    while (reached < deepest && -Db(env[reached] / before) < 0.9 * dip) ++reached;
    EXPECT_LE((reached - first) * ms_per_window, 6.0);
    // The classic pump: more than 1 dB down for 100-200 ms at 6 dB, half as long at 3 dB.
    size_t down = 0;
    for (size_t w = first; w < last; ++w)
      if (-Db(env[w] / before) > 1.0) ++down;
    const double down_ms = down * ms_per_window;
    EXPECT_GE(down_ms, dc.nominal_db > 4 ? 100.0 : 40.0);
    EXPECT_LE(down_ms, 200.0);
    // Back to the full level before the next kick.
    EXPECT_GT(env[last], before * 0.97f);
  }
  // The gain moves in ramps: no step between samples larger than the undisturbed tone's.
  const double tone_step = 2.0 * before * std::sin(M_PI * NoteFrequency(kPadNote) / kSampleRate);
  EXPECT_LE(testing::LargestStep(out, 8000, out.size() / 2), 1.03 * tone_step);
}

INSTANTIATE_TEST_SUITE_P(Depths, DuckTest,
                         ::testing::Values(DuckCase{32, 24.0 * 32 / 127},
                                           DuckCase{16, 24.0 * 16 / 127}));

TEST_F(MixTest, DuckingFollowsOnlyItsSourceChannel) {
  source_.AddPatch(KickPatch());
  source_.AddPatch(SinePatch(), {Set(p::kDuckSource, 3), Set(p::kDuckDepth, 64)});
  Start();
  engine_->Controller(0, 7, 0);
  engine_->ProgramChange(1, 1);
  engine_->NoteOn(1, 84, 100);
  auto out = Render(0.3);
  engine_->NoteOn(0, 36, 127);  // channel 1: not the source
  Append(&out, 0.3);
  const auto pad = Channel(out, 1);
  const float before = testing::Peak(pad, 8000, 13000);
  const auto env = PeakEnvelope(pad, 64);
  const float lowest = *std::min_element(env.begin() + 13500 / 64, env.end());
  EXPECT_GT(Db(lowest / before), -0.05);
}

// The singer (channel 16) is not a voice of the pool: its envelope drives the ducking instead. A
// tone ducked by channel 16 steps back while the singer holds a note and comes back after it.
TEST_F(MixTest, DuckingFollowsTheSingersEnvelope) {
  constexpr double kNominalDb = 24.0 * 48 / 127;
  source_.AddPatch(SinePatch(), {Set(p::kDuckSource, 16), Set(p::kDuckDepth, 48)});
  auto voice = NeutralPatch();
  voice[p::kEnv1 + p::kEnvSustain] = 127;
  voice[p::kEnv1 + p::kEnvRelease] = 20;
  source_.AddPatch(voice);
  Start();
  engine_->Controller(kSpeechChannelIndex, 7, 0);  // the output is the ducked tone alone
  engine_->ProgramChange(kSpeechChannelIndex, 1);
  engine_->NoteOn(0, 84, 100);
  auto out = Render(0.3);
  const size_t sung = out.size() / 2;
  engine_->NoteOn(kSpeechChannelIndex, 50, 100);
  Append(&out, 0.5);
  const size_t released = out.size() / 2;
  engine_->NoteOff(kSpeechChannelIndex, 50);
  Append(&out, 0.6);
  const auto tone = Channel(out, 0);
  const float before = testing::Peak(tone, 8000, sung - 100);
  ASSERT_GT(before, 0.05f);
  const float held = testing::Peak(tone, sung + 8000, released);
  EXPECT_LE(Db(held / before), -0.75 * kNominalDb);
  EXPECT_GE(Db(held / before), -1.02 * kNominalDb);
  EXPECT_GT(testing::Peak(tone, tone.size() - 4000, tone.size()), before * 0.97f);
}

// ---- EQ ----

struct EqCase {
  const char* name;
  std::vector<Mod> mods;
  int probe_note;
  double low_db, high_db;  // the probe's change in level must fall in [low, high]
};

void PrintTo(const EqCase& c, std::ostream* os) {
  *os << c.name;
}

class EqTest : public MixTest, public ::testing::WithParamInterface<EqCase> {
 protected:
  double SteadyRms(const std::vector<Mod>& mods, int note) {
    source_ = VectorSource();
    source_.AddPatch(SinePatch(), mods);
    Start();
    engine_->Controller(0, 1, 48);
    engine_->Controller(0, 7, 30);  // quiet enough that +12 dB stays far under the ceiling
    Render(0.05);                   // the controllers glide there first
    engine_->NoteOn(0, note, 100);
    const auto out = Render(0.4);
    return testing::Rms(Channel(out, 0), static_cast<size_t>(0.2 * kSampleRate));
  }
};

TEST_P(EqTest, ToneChangesByTheBandsGain) {
  const EqCase& c = GetParam();
  const double db = Db(SteadyRms(c.mods, c.probe_note) / SteadyRms({}, c.probe_note));
  EXPECT_GE(db, c.low_db);
  EXPECT_LE(db, c.high_db);
}

// Gains 0.25 dB a step (112 = +12 dB, 16 = -12 dB); frequencies on the cutoff steps (the low
// shelf's default 48: 272 Hz; 80: 1.55 kHz; 90: 2.7 kHz). Probes: note 28 = 41 Hz, 48 = 131 Hz,
// 67 = 392 Hz, 79 = 784 Hz, 91 = 1.57 kHz, 96 = 2.1 kHz, 127 = 12.5 kHz.
INSTANTIATE_TEST_SUITE_P(
    Bands, EqTest,
    ::testing::Values(
        EqCase{"LowShelfBoostsBelowItsCorner", {Set(p::kEqLowGain, 112)}, 28, 11.0, 12.2},
        EqCase{"LowShelfLeavesTheHighs", {Set(p::kEqLowGain, 112)}, 96, -0.2, 0.2},
        EqCase{"PeakCutsAtItsCentre",
               {Set(p::kEqMidGain, 16), Set(p::kEqMidFreq, 80)},
               91,
               -12.3,
               -11.6},
        EqCase{"PeakBarelyTouchesTwoOctavesDown",
               {Set(p::kEqMidGain, 16), Set(p::kEqMidFreq, 80)},
               67,
               -1.6,
               -0.6},
        EqCase{"NarrowPeakSparesAnOctaveAway",
               {Set(p::kEqMidGain, 112), Set(p::kEqMidFreq, 80), Set(p::kEqMidQ, 100)},
               79,
               0.0,
               0.6},
        EqCase{"WidePeakReachesAnOctaveAway",
               {Set(p::kEqMidGain, 112), Set(p::kEqMidFreq, 80), Set(p::kEqMidQ, 0)},
               79,
               10.0,
               11.5},
        EqCase{"HighShelfCutsAboveItsCorner",
               {Set(p::kEqHighGain, 16), Set(p::kEqHighFreq, 90)},
               127,
               -12.5,
               -11.5},
        EqCase{"HighShelfLeavesTheLows",
               {Set(p::kEqHighGain, 16), Set(p::kEqHighFreq, 90)},
               48,
               -0.2,
               0.2},
        // Controller 1 (held at 48) moves the low shelf's gain by 0.98 * 48 steps.
        EqCase{"ControllerEntryMovesAGain",
               {{static_cast<uint8_t>(kSrcController1), 127, p::kEqLowGain}},
               28,
               10.8,
               12.0}),
    [](const ::testing::TestParamInfo<EqCase>& p) { return std::string(p.param.name); });

// ---- Tempo-synced delay ----

// Frames from `from` to the first sample of one channel whose magnitude passes `threshold`.
size_t Onset(const std::vector<float>& interleaved, int c, size_t from, float threshold) {
  for (size_t i = from; i < interleaved.size() / 2; ++i)
    if (std::fabs(interleaved[2 * i + c]) > threshold) return i;
  return SIZE_MAX;
}

// A tune: a short blip at 150 BPM, then the tempo drops to 60 BPM and another blip follows. The
// delay is synced, a dotted quarter on the left and a quarter on the right, with no feedback.
TEST(MixPlayerTest, SyncedDelayTimesFollowTheTunesTempo) {
  tune::Tune t;
  t.tick_division = 96;
  t.globals = {{0, 400000}, {480, 1000000}};  // 150 BPM, then 60 BPM at 2 s
  auto blip = SinePatch();
  blip[p::kEnv1 + p::kEnvAttack] = 0;
  blip[p::kEnv1 + p::kEnvDecay] = 20;
  blip[p::kEnv1 + p::kEnvSustain] = 0;
  blip[p::kEnv1 + p::kEnvRelease] = 10;
  blip[p::kDelaySend] = 127;
  tune::PatchRecord record;
  record.params = blip;
  t.patches.push_back(record);
  t.channels[0].notes = {{0, 69, 127}, {24, 69, 0}, {576, 69, 127}, {600, 69, 0}};
  t.global_params = Globals();
  t.global_params[g::kDelayLevel] = 127;
  t.global_params[g::kDelayTimeLeft] = 10;  // 55 ms when not synced
  t.global_params[g::kDelayTimeRight] = 10;
  t.global_params[g::kDelaySyncLeft] = 14;   // 1/4 dotted
  t.global_params[g::kDelaySyncRight] = 12;  // 1/4
  std::vector<uint8_t> bytes;
  std::string error;
  ASSERT_TRUE(tune::WriteBlock(t, &bytes, &error)) << error;
  auto player = std::make_unique<Player>();
  player->Load(tune::ReadTrustedBlock(bytes.data()));
  player->Start();
  std::vector<float> out(2 * static_cast<size_t>(5.0 * kSampleRate));
  player->Render(out.data(), static_cast<uint32_t>(out.size() / 2));

  const size_t second_blip = 3 * kSampleRate;  // 2 s at 150 BPM, then a quarter at 60 BPM
  struct Expected {
    int channel;
    size_t blip;
    double seconds;
  } expected[] = {{0, 0, 0.6}, {1, 0, 0.4}, {0, second_blip, 1.5}, {1, second_blip, 1.0}};
  const float dry_peak = testing::Peak(out, 0, 2 * 4000);
  for (const Expected& e : expected) {
    SCOPED_TRACE(::testing::Message() << "channel " << e.channel << " blip at " << e.blip);
    const size_t dry = Onset(out, e.channel, e.blip, 0.1f * dry_peak);
    // After the blip has died away, the first echo.
    const size_t echo =
        Onset(out, e.channel, e.blip + static_cast<size_t>(0.3 * kSampleRate), 0.1f * dry_peak);
    ASSERT_NE(echo, SIZE_MAX);
    EXPECT_NEAR(static_cast<double>(echo - dry) / kSampleRate, e.seconds, 0.002);
  }
}

// A held tone through a synced delay with feedback while the tempo jumps. Every echo is the same
// sine, so the output stays one sine (x[i] - 2 cos(w) x[i-1] + x[i-2] = 0) except where the
// echoes move: a crossfade leaves a trace far under 1 % of the level, a tap that jumps to its new
// time leaves the size of the jump. The tempo change moves the taps by 16.5 and 8.25 periods.
TEST_F(MixTest, TempoChangeMovesTheDelayWithoutAClick) {
  auto pad = SinePatch();
  pad[p::kDelaySend] = 127;
  source_.AddPatch(pad);
  auto globals = Globals();
  globals[g::kDelayLevel] = 127;
  globals[g::kDelayFeedback] = 60;
  globals[g::kDelaySyncLeft] = 12;  // 1/4
  globals[g::kDelaySyncRight] = 9;  // 1/8
  Start(globals);
  engine_->Controller(0, 7, 30);
  Render(0.05);
  engine_->NoteOn(0, 45, 100);  // 110 Hz
  auto out = Render(2.0);
  const size_t change = out.size() / 2;
  engine_->SetTempo(350000);  // 120 -> 171 BPM
  Append(&out, 1.0);
  const double c2 = 2.0 * std::cos(2.0 * M_PI * 110.0 / kSampleRate);
  auto residual = [&](size_t from, size_t to) {
    double m = 0;
    for (size_t i = from + 2; i < to; ++i)
      for (int c = 0; c < 2; ++c)
        m = std::max(m, std::fabs(double(out[2 * i + c]) - c2 * out[2 * (i - 1) + c] +
                                  out[2 * (i - 2) + c]));
    return m;
  };
  const double level = testing::Peak(out, 2 * (change - 20000));
  ASSERT_GT(level, 0.01);
  EXPECT_LT(residual(change - 20000, change), 1e-4 * level);  // one sine before the change
  EXPECT_LT(residual(change, out.size() / 2), 1e-2 * level);
  // The echoes did move: the mix of old and new taps is a different sine afterwards.
  EXPECT_GT(std::fabs(testing::Rms(out, 2 * (out.size() / 2 - 10000)) -
                      testing::Rms(out, 2 * (change - 10000), 2 * change)),
            0.02 * level);
}

// ---- True-peak limiter ----

struct LoudCase {
  const char* name;
  std::vector<std::pair<int, int>> notes;  // (wave, note); each on its own channel
};

void PrintTo(const LoudCase& c, std::ostream* os) {
  *os << c.name;
}

class LimiterTest : public MixTest, public ::testing::WithParamInterface<LoudCase> {};

// Loud material 20 dB over full scale, in bursts from silence so the lookahead meets every
// onset: the output stays at or under -1 dBTP by two meters of its own (8x here, libebur128's
// 4x), no sample reaches the ceiling's full scale value, and the limiter holds the level close
// to its ceiling rather than far under it.
TEST_P(LimiterTest, HoldsTheCeilingOnTruePeak) {
  const LoudCase& c = GetParam();
  for (size_t i = 0; i < c.notes.size(); ++i) {
    auto b = SinePatch();
    b[p::kOscWave] = static_cast<uint8_t>(c.notes[i].first);
    b[p::kPhaseMode] = 127;  // random phases, so the waves meet differently each burst
    source_.AddPatch(b);
  }
  auto globals = Globals();
  globals[g::kMasterBoost] = 80;  // +20 dB
  Start(globals);
  std::vector<float> out;
  for (int burst = 0; burst < 4; ++burst) {
    for (size_t i = 0; i < c.notes.size(); ++i) {
      engine_->ProgramChange(static_cast<int>(i), static_cast<int>(i));
      engine_->NoteOn(static_cast<int>(i), c.notes[i].second, 127);
    }
    Append(&out, 0.4);
    for (size_t i = 0; i < c.notes.size(); ++i)
      engine_->NoteOff(static_cast<int>(i), c.notes[i].second);
    Append(&out, 0.3);
  }
  EXPECT_LE(testing::Peak(out), Limiter::kCeiling);
  const double tp8 = TruePeak8x(out);
  const double tp4 = EburTruePeak(out);
  EXPECT_LE(Db(tp8), kCeilingDb + 1e-3) << "8x meter";
  EXPECT_LE(Db(tp4), kCeilingDb + 1e-3) << "libebur128";
  EXPECT_GE(Db(tp8), kCeilingDb - 0.5);
}

INSTANTIATE_TEST_SUITE_P(Material, LimiterTest,
                         ::testing::Values(
                             // Wave 0 saw, 1 pulse (square at width 0), 3 sine.
                             LoudCase{"SawsAndSquare", {{0, 36}, {0, 64}, {0, 91}, {1, 60}}},
                             LoudCase{"SineNearQuarterRate", {{3, 125}}},   // 11,175 Hz
                             LoudCase{"SineBelowQuarterRate", {{3, 123}}},  // 9,956 Hz
                             LoudCase{"HighSawAndSine", {{0, 100}, {3, 124}}}),
                         [](const ::testing::TestParamInfo<LoudCase>& p) {
                           return std::string(p.param.name);
                         });

// ---- Master gain ----

// Byte 0 lowers by 0.375 dB a step and byte 22 raises by 0.25 dB a step, together or apart.
TEST_F(MixTest, MasterGainGoesUpAndDown) {
  source_.AddPatch(SinePatch());
  auto level = [&](int attenuation, int boost) {
    auto globals = Globals();
    globals[g::kMasterAttenuation] = static_cast<uint8_t>(attenuation);
    globals[g::kMasterBoost] = static_cast<uint8_t>(boost);
    Start(globals);
    engine_->Controller(0, 7, 30);  // quiet enough that +15 dB stays far under the ceiling
    Render(0.05);                   // the controller glides there first
    engine_->NoteOn(0, 69, 100);
    return testing::Rms(Channel(Render(0.3), 0), 6000);
  };
  const double unity = level(0, 0);
  ASSERT_GT(unity, 0.0);
  ASSERT_LT(Db(unity), -20.0);
  struct {
    int attenuation, boost;
    double db;
  } cases[] = {{16, 0, -6.0}, {0, 24, 6.0}, {16, 24, 0.0}, {0, 60, 15.0}};
  for (const auto& c : cases)
    EXPECT_NEAR(Db(level(c.attenuation, c.boost) / unity), c.db, 0.02)
        << c.attenuation << " / " << c.boost;
}

}  // namespace
}  // namespace rn::synth
