// Engine behaviour: MIDI semantics, voice stealing, determinism, limiter, clicks, aliasing,
// allocation.
#include "synth/engine.h"

#include <gtest/gtest.h>

#include "alloc_counter.h"
#include "synth_test_util.h"

namespace rn::synth {
namespace {

using testing::BasicPatch;
using testing::VectorSource;

constexpr uint8_t kGlobalsDry[kGlobalParams] = {};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { engine_ = std::make_unique<Engine>(); }
  void Start(const uint8_t* globals = kGlobalsDry) {
    engine_->Reset(&source_, globals, kGlobalParams);
  }
  std::vector<float> Render(double seconds) {
    return testing::RenderF(*engine_, static_cast<uint32_t>(seconds * kSampleRate));
  }
  VectorSource source_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(EngineTest, VelocityZeroReleasesAndTheVoiceEnds) {
  source_.AddPatch(BasicPatch());
  Start();
  const uint8_t on[] = {0x90, 60, 100, 0xFD};
  const uint8_t off[] = {0x90, 60, 0, 0xFD};
  engine_->Midi(on, sizeof on);
  const auto held = Render(0.2);
  EXPECT_EQ(engine_->ActiveVoices(), 1);
  EXPECT_GT(testing::Rms(held, 8000), 0.01f);
  engine_->Midi(off, sizeof off);
  const auto tail = Render(1.0);
  EXPECT_EQ(engine_->ActiveVoices(), 0);
  EXPECT_EQ(testing::Peak(tail, tail.size() - 2000), 0.0f);
}

// A centred bend (first byte 0, second 64) changes nothing, whether it comes before, between or
// after the notes of a running-status stream; a real bend does change the sound.
TEST_F(EngineTest, RunningStatusCarriesSeveralNotesAndACentredBendChangesNothing) {
  source_.AddPatch(BasicPatch());
  Start();
  const uint8_t chord[] = {0x90, 60, 100, 64, 100, 67, 100, 0xFD};
  engine_->Midi(chord, sizeof chord);
  EXPECT_EQ(engine_->ActiveVoices(), 3);
  const auto plain = Render(0.3);

  Start();
  const uint8_t centred[] = {0xE0, 0,  64, 0x90, 60, 100,  64,
                             100,  67, 100, 0xE0, 0,  64, 0xFD};
  engine_->Midi(centred, sizeof centred);
  EXPECT_EQ(plain, Render(0.3));

  Start();
  const uint8_t bent[] = {0xE0, 0, 127, 0x90, 60, 100, 64, 100, 67, 100, 0xFD};
  engine_->Midi(bent, sizeof bent);
  EXPECT_NE(plain, Render(0.3));
}

TEST_F(EngineTest, ProgramChangeLeavesHeldNotesOnTheirPatch) {
  auto sine = BasicPatch();
  sine[p::kOscWave] = 3;
  source_.AddPatch(BasicPatch());
  source_.AddPatch(sine);
  auto render = [&](bool change) {
    Start();
    engine_->NoteOn(0, 60, 100);
    auto a = Render(0.2);
    if (change) engine_->ProgramChange(0, 1);
    auto b = Render(0.2);
    engine_->NoteOn(0, 72, 100);
    auto c = Render(0.2);
    a.insert(a.end(), b.begin(), b.end());
    a.insert(a.end(), c.begin(), c.end());
    return a;
  };
  const auto same = render(false);
  const auto changed = render(true);
  const size_t second_note = 2 * static_cast<size_t>(0.4 * kSampleRate);
  EXPECT_TRUE(std::equal(same.begin(), same.begin() + second_note, changed.begin()));
  EXPECT_FALSE(std::equal(same.begin() + second_note, same.end(), changed.begin() + second_note));
}

TEST_F(EngineTest, MissingPatchAndBrokenStreamsAreHarmless) {
  source_.AddPatch(BasicPatch());
  Start();
  engine_->ProgramChange(2, 9);  // no such program: the channel stays silent
  engine_->NoteOn(2, 60, 100);
  EXPECT_EQ(engine_->ActiveVoices(), 0);
  Noise rng(7);
  for (int s = 0; s < 2000; ++s) {
    uint8_t stream[24];
    for (uint8_t& b : stream) b = static_cast<uint8_t>(rng.NextBits());
    engine_->Midi(stream, sizeof stream);
    const auto out = Render(0.002);
    for (float v : out) ASSERT_TRUE(std::isfinite(v));
  }
}

TEST_F(EngineTest, PolyphonyLimitsAndPoolStealing) {
  auto four = BasicPatch();
  four[p::kPolyphony] = 4;
  auto mono = BasicPatch();
  mono[p::kPolyphony] = 1;
  auto pad = BasicPatch();
  pad[p::kEnv1 + p::kEnvRelease] = 100;  // long release: released voices linger
  source_.AddPatch(four);
  source_.AddPatch(mono);
  source_.AddPatch(pad);
  Start();
  for (int n = 0; n < 6; ++n) engine_->NoteOn(0, 50 + n, 100);
  Render(0.05);
  EXPECT_EQ(engine_->ActiveVoices(), 4);

  Start();
  engine_->ProgramChange(1, 1);
  engine_->NoteOn(1, 60, 100);
  engine_->NoteOn(1, 62, 100);  // legato: the one voice moves
  Render(0.05);
  EXPECT_EQ(engine_->ActiveVoices(), 1);

  // More notes than the pool holds: the oldest give way, fading out within a few ms.
  Start();
  for (int c = 0; c < 8; ++c) engine_->ProgramChange(c, 2);
  for (int n = 0; n < 80; ++n) {
    engine_->NoteOn(n % 8, 30 + n, 100);
    Render(0.001);
  }
  EXPECT_LE(engine_->ActiveVoices(), Engine::kVoices + Engine::kFadeSlots);
  Render(0.05);
  EXPECT_LE(engine_->ActiveVoices(), Engine::kVoices);
}

TEST_F(EngineTest, SameInputAlwaysGivesTheSameSamples) {
  auto rich = BasicPatch();
  rich[p::kOscUnison] = 60;
  rich[p::kDrift] = 100;
  rich[p::kPhaseMode] = 100;
  rich[8 + p::kOscWave] = 4;  // noise
  rich[8 + p::kOscLevel] = 40;
  rich[p::kChorusMix] = 80;
  source_.AddPatch(rich, {{kSrcRandom, 90, p::kFilterCutoff}, {kSrcLfo1, 80, p::kOscWidth}});
  source_.AddPatch(testing::SingerPatch());
  source_.AddText("sIN-iN tu-geD-@r");
  uint8_t globals[kGlobalParams] = {};
  globals[g::kReverbLevel] = 90;
  globals[g::kReverbDecay] = 70;
  globals[g::kDelayLevel] = 80;
  globals[g::kDelayFeedback] = 70;
  auto take = [&] {
    Start(globals);
    engine_->ProgramChange(15, 1);
    for (int n = 0; n < 5; ++n) engine_->NoteOn(0, 48 + 5 * n, 90);
    engine_->NoteOn(15, 60, 100);
    auto a = Render(0.5);
    engine_->NoteOn(0, 48, 0);
    engine_->NoteOn(15, 60, 0);
    engine_->NoteOn(15, 62, 90);
    auto b = Render(0.5);
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const auto first = take();
  const auto again = take();  // after a Reset of the same engine
  engine_ = std::make_unique<Engine>();
  const auto fresh = take();
  EXPECT_EQ(first, again);
  EXPECT_EQ(first, fresh);
  EXPECT_GT(testing::Rms(first), 0.01f);
}

TEST_F(EngineTest, LimiterKeepsEverySampleBelowFullScale) {
  auto loud = BasicPatch();
  loud[p::kVolume] = 127;
  loud[p::kDistType] = 2;
  loud[p::kDistDrive] = 127;
  loud[p::kDistMix] = 127;
  source_.AddPatch(loud);
  Start();
  for (int c = 0; c < 15; ++c)
    for (int n = 0; n < 4; ++n) engine_->NoteOn(c, 36 + 7 * n + c, 127);
  std::vector<int16_t> pcm(2 * 44100);
  engine_->Render(pcm.data(), 44100);
  int16_t top = 0;
  for (int16_t v : pcm) top = std::max<int16_t>(top, static_cast<int16_t>(std::abs(v)));
  EXPECT_LE(top, static_cast<int16_t>(Limiter::kCeiling * 32767.0f + 1));
  EXPECT_GT(top, 20000);  // it really was driven into the limiter
}

// A click is a sample step far larger than the note itself makes while it sounds. Each boundary
// is fired at eight points of the affected tone's cycle: at a zero crossing even an instant cut
// makes no step, so a single phase could hide one.
enum class Boundary { kRelease, kLegato, kVolumeDrop, kSteal };

struct ClickCase {
  const char* name;
  Boundary boundary;
  int release_byte;
};
void PrintTo(const ClickCase& c, std::ostream* os) {
  *os << c.name;
}

// A steady sine with the given envelope, no filter, at full level.
std::array<uint8_t, kPatchParams> SinePatch(int attack, int release) {
  auto sine = BasicPatch();
  sine[p::kOscWave] = 3;
  sine[p::kFilterType] = 0;
  sine[p::kEnv1 + p::kEnvAttack] = static_cast<uint8_t>(attack);
  sine[p::kEnv1 + p::kEnvSustain] = 127;
  sine[p::kEnv1 + p::kEnvRelease] = static_cast<uint8_t>(release);
  sine[p::kVolume] = 127;
  return sine;
}

// How much the sustained tone's largest step may grow across a boundary. The fastest release
// (1 ms) steepens it by a fifth at most; a cut, or a start at full level, at a phase with
// amplitude multiplies it by 2 to 10.
constexpr float kClickTolerance = 1.6f;
constexpr int kPhases = 8;

class ClickTest : public EngineTest, public ::testing::WithParamInterface<ClickCase> {};

TEST_P(ClickTest, NoStepFarLargerThanTheSustainedToneAtAnyPhase) {
  const ClickCase& c = GetParam();
  auto patch = SinePatch(0, c.release_byte);
  // The stolen voice's note: 440 Hz, held with 659 Hz on two voices. A slow attack keeps the
  // stealing note's own onset out of the measurement.
  if (c.boundary == Boundary::kSteal) {
    patch[p::kPolyphony] = 2;
    patch[p::kEnv1 + p::kEnvAttack] = 45;
  }
  if (c.boundary == Boundary::kLegato) patch[p::kPolyphony] = 1;
  source_.AddPatch(patch);
  const int note = c.boundary == Boundary::kSteal ? 69 : 81;
  const double period = kSampleRate / NoteHz(static_cast<float>(note));
  for (int phase = 0; phase < kPhases; ++phase) {
    Start();
    engine_->NoteOn(0, note, 127);
    if (c.boundary == Boundary::kSteal) engine_->NoteOn(0, 76, 127);
    const auto before = testing::RenderF(
        *engine_, static_cast<uint32_t>(0.6 * kSampleRate + phase * period / kPhases));
    switch (c.boundary) {
      case Boundary::kRelease:
        engine_->NoteOn(0, note, 0);
        break;
      case Boundary::kLegato:
        engine_->NoteOn(0, note, 127);  // the mono voice takes the same key again
        break;
      case Boundary::kVolumeDrop:
        engine_->Controller(0, 7, 10);
        break;
      case Boundary::kSteal:
        engine_->NoteOn(0, 81, 127);  // a third note on two voices: 440 Hz gives way
        break;
    }
    auto out = before;
    const auto after = Render(0.1);
    out.insert(out.end(), after.begin(), after.end());
    const size_t event = before.size() / 2;
    const float sustained = testing::LargestStep(out, event - 4000, event);
    const float across = testing::LargestStep(out, event, event + 4000);
    EXPECT_LE(across, sustained * kClickTolerance)
        << c.name << ", event at " << phase << "/" << kPhases << " of a cycle";
  }
}

INSTANTIATE_TEST_SUITE_P(Boundaries, ClickTest,
                         ::testing::Values(ClickCase{"fastest release", Boundary::kRelease, 0},
                                           ClickCase{"normal release", Boundary::kRelease, 30},
                                           ClickCase{"legato retrigger", Boundary::kLegato, 30},
                                           ClickCase{"volume drop", Boundary::kVolumeDrop, 30},
                                           ClickCase{"stolen voice", Boundary::kSteal, 30}),
                         [](const auto& param_info) { return std::to_string(param_info.index); });

// A note's first samples ramp in from silence, wherever its oscillator's cycle begins. Free
// phases start each note somewhere else in the cycle; eight notes give eight onsets.
TEST_F(EngineTest, NoteOnRampsInAtAnyPhase) {
  auto patch = SinePatch(0, 30);
  patch[p::kPhaseMode] = 100;
  source_.AddPatch(patch);
  for (int note = 76; note < 76 + kPhases; ++note) {
    Start();
    engine_->NoteOn(0, note, 127);
    const auto out = Render(0.3);
    const size_t end = out.size() / 2;
    const float sustained = testing::LargestStep(out, end - 4000, end);
    const float onset = testing::LargestStep(out, 0, Engine::Latency() + 200);
    EXPECT_LE(onset, sustained * kClickTolerance) << "note " << note;
  }
}

// Which voices sound, told apart by their pitches: each note is a sine of its own frequency.
struct StealCase {
  const char* name;
  int polyphony;          // of the audible patch
  int silent_fillers;     // notes of a silent patch on channels 1.. that fill the pool
  bool release_second;    // the second note is released (still ringing) before the last one
  std::vector<int> gone;  // notes that must have stopped
  std::vector<int> kept;  // notes that must still sound
};
void PrintTo(const StealCase& c, std::ostream* os) {
  *os << c.name;
}

class StealTest : public EngineTest, public ::testing::WithParamInterface<StealCase> {};

TEST_P(StealTest, TheOldestHeldVoiceGivesWay) {
  const StealCase& c = GetParam();
  auto audible = SinePatch(0, 100);  // a long release: released voices ring on
  audible[p::kPolyphony] = static_cast<uint8_t>(c.polyphony);
  auto silent = audible;
  silent[p::kOscLevel] = 0;
  silent[p::kPolyphony] = 0;
  source_.AddPatch(audible);
  source_.AddPatch(silent);
  Start();
  for (int ch = 1; ch < 5; ++ch) engine_->ProgramChange(ch, 1);
  const int notes[] = {57, 64, 69};  // 220, 330 and 440 Hz, struck in this order
  for (int i = 0; i < 3; ++i) {
    engine_->NoteOn(0, notes[i], 100);
    Render(0.01);
    if (i == 0)  // the silent notes come after the first, so it stays the oldest
      for (int f = 0; f < c.silent_fillers; ++f) engine_->NoteOn(1 + f / 16, 20 + f % 16, 100);
  }
  if (c.release_second) engine_->NoteOff(0, 64);
  engine_->NoteOn(0, 76, 100);  // 659 Hz: one voice too many
  Render(0.05);                 // the stolen voice has faded out
  const auto left = testing::Left(Render(8192.0 / kSampleRate));
  const auto mag = testing::Spectrum(left);
  const double bin_hz = double(kSampleRate) / left.size();
  auto level = [&](int note) {
    const auto bin = static_cast<size_t>(std::lround(NoteHz(static_cast<float>(note)) / bin_hz));
    double m = 0;
    for (size_t i = bin - 2; i <= bin + 2; ++i) m = std::max(m, mag[i]);
    return m;
  };
  const double reference = level(76);
  ASSERT_GT(reference, 0);
  for (int note : c.gone)
    EXPECT_LT(level(note), reference * 0.01) << c.name << ": note " << note << " still sounds";
  for (int note : c.kept)
    EXPECT_GT(level(note), reference * 0.1) << c.name << ": note " << note << " was stolen";
}

INSTANTIATE_TEST_SUITE_P(
    Victims, StealTest,
    ::testing::Values(
        StealCase{"patch polyphony", 3, 0, false, {57}, {64, 69}},
        StealCase{"released voice first", 3, 0, true, {64}, {57, 69}},
        StealCase{"full voice pool", 0, Engine::kVoices - 3, false, {57}, {64, 69}}),
    [](const auto& param_info) { return std::to_string(param_info.index); });

struct AliasCase {
  int wave;
  double limit_db;
};
void PrintTo(const AliasCase& c, std::ostream* os) {
  *os << "wave " << c.wave;
}

class AliasTest : public EngineTest, public ::testing::WithParamInterface<AliasCase> {};

TEST_P(AliasTest, TwoKilohertzToneStaysClean) {
  auto patch = BasicPatch();
  patch[p::kOscWave] = static_cast<uint8_t>(GetParam().wave);
  patch[p::kOscDetune] = 64 + 22;  // note 95 + 22 cents = 2000.6 Hz
  patch[p::kFilterType] = 0;
  patch[p::kEnv1 + p::kEnvSustain] = 127;
  source_.AddPatch(patch);
  Start();
  engine_->NoteOn(0, 95, 127);
  Render(0.1);
  auto left = testing::Left(Render(16384.0 / kSampleRate));
  const double db = testing::AliasingDb(left, 440.0 * std::pow(2.0, (95.22 - 69) / 12.0));
  RecordProperty("aliasing_db", std::to_string(db));
  std::printf("wave %d: strongest alias %.1f dB below the fundamental\n", GetParam().wave, -db);
  EXPECT_LE(db, GetParam().limit_db);
}

INSTANTIATE_TEST_SUITE_P(Waves, AliasTest,
                         ::testing::Values(AliasCase{0, -40.0}, AliasCase{1, -40.0},
                                           AliasCase{2, -40.0}));

TEST_F(EngineTest, RenderingAllocatesNothing) {
  auto patch = BasicPatch();
  patch[p::kChorusMix] = 60;
  patch[p::kCompThreshold] = 40;
  patch[p::kLowCut] = 20;
  patch[p::kHighCut] = 100;
  patch[p::kFilterType] = 5;
  patch[p::kDistType] = 1;
  source_.AddPatch(patch,
                   {{kSrcLfo2, 80, p::kFilterCutoff}, {kSrcController1, 100, p::kChorusMix}});
  source_.AddText("hE-lo wOrld");
  uint8_t globals[kGlobalParams] = {};
  globals[g::kReverbLevel] = 90;
  globals[g::kDelayLevel] = 80;
  globals[g::kCompThreshold] = 40;
  globals[g::kMasterLowCut] = 10;
  globals[g::kMasterHighCut] = 10;
  std::vector<float> buffer(2 * 441);
  engine_->Render(buffer.data(), 441);  // tables built on first use are built here
  const long before = testing::Allocations();
  Start(globals);  // Play restarts the engine on the mixing thread: no allocation there either
  for (int step = 0; step < 200; ++step) {
    const uint8_t msgs[] = {static_cast<uint8_t>(0x90 | (step % 16)),
                            static_cast<uint8_t>(40 + step % 40),
                            100,
                            static_cast<uint8_t>(0xB0 | (step % 16)),
                            1,
                            static_cast<uint8_t>(step % 128),
                            0xBF,
                            4,
                            0,
                            0xC3,
                            0,
                            0xFD};
    engine_->Midi(msgs, sizeof msgs);
    engine_->Render(buffer.data(), 441);
  }
  EXPECT_EQ(testing::Allocations(), before);
}

}  // namespace
}  // namespace rn::synth
