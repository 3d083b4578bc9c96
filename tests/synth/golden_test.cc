// Golden renders: small tunes, one feature each, compared with stored renders within a tolerance.
//
// Tolerance: every sample within 4 LSB (-78 dBFS) of the stored render. On a mismatch the actual
// render is written beside the expected one as NAME.actual.flac. RAVELNOTE_REGEN_GOLDEN=1
// rewrites the stored renders instead of comparing.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "synth/player.h"
#include "synth_test_util.h"
#include "tune/writer.h"

namespace rn::synth {
namespace {

constexpr int kToleranceLsb = 4;

tune::PatchRecord Record(const std::array<uint8_t, kPatchParams>& params,
                         std::vector<tune::Modulation> mods = {}) {
  tune::PatchRecord r;
  r.params = params;
  r.modulations = std::move(mods);
  return r;
}

struct GoldenCase {
  const char* name;
  double seconds;
  std::function<tune::Tune()> make;
};

tune::Tune FilterSweep() {
  tune::Tune t;
  t.tick_division = 96;
  auto b = testing::BasicPatch();
  b[p::kOscLevel] = 100;
  b[8 + p::kOscLevel] = 80;
  b[8 + p::kOscDetune] = 71;
  b[p::kFilterType] = 5;  // ladder
  b[p::kFilterCutoff] = 30;
  b[p::kFilterResonance] = 95;
  b[p::kFilterEnvAmount] = 110;
  b[p::kEnv2 + p::kEnvAttack] = 60;  // the envelope opens the filter over half a second
  b[p::kEnv2 + p::kEnvDecay] = 55;
  b[p::kEnv2 + p::kEnvSustain] = 20;
  t.patches.push_back(Record(b));
  t.channels[0].notes = {{0, 45, 110}, {180, 45, 0}};
  return t;
}

tune::Tune Envelopes() {
  tune::Tune t;
  t.tick_division = 96;
  auto pluck = testing::BasicPatch();
  pluck[p::kOscWave] = 1;
  pluck[p::kOscWidth] = 50;
  pluck[p::kEnv1 + p::kEnvDecay] = 35;
  pluck[p::kEnv1 + p::kEnvSustain] = 40;
  pluck[p::kEnv1 + p::kEnvRelease] = 40;
  auto swell = testing::BasicPatch();
  swell[p::kOscWave] = 2;
  swell[p::kEnv1 + p::kEnvAttack] = 50;
  swell[p::kEnv1 + p::kEnvCurve] = 110;
  swell[p::kEnv1 + p::kEnvRelease] = 25;
  t.patches = {Record(pluck), Record(swell)};
  t.channels[0].notes = {{0, 60, 100}, {48, 60, 0}, {96, 67, 60}, {120, 67, 0}};
  t.channels[1].programs = {{0, 1}};
  t.channels[1].notes = {{0, 48, 100}, {150, 48, 0}};
  return t;
}

tune::Tune ReverbTail() {
  tune::Tune t;
  t.tick_division = 96;
  auto b = testing::BasicPatch();
  b[p::kOscWave] = 3;
  b[8 + p::kOscWave] = 3;
  b[8 + p::kOscLevel] = 90;
  b[8 + p::kOscPm] = 60;  // a small FM bell
  b[8 + p::kOscTranspose] = 88;
  b[p::kOscLevel] = 0;
  b[p::kEnv1 + p::kEnvDecay] = 60;
  b[p::kEnv1 + p::kEnvSustain] = 0;
  b[p::kReverbSend] = 120;
  b[p::kDelaySend] = 70;
  t.patches.push_back(Record(b));
  t.global_params.assign(kGlobalParams, 0);
  auto& gp = t.global_params;
  gp[g::kReverbLevel] = 110;
  gp[g::kReverbDecay] = 75;
  gp[g::kReverbPreDelay] = 12;
  gp[g::kReverbDamping] = 40;
  gp[g::kReverbModulation] = 50;
  gp[g::kDelayLevel] = 80;
  gp[g::kDelayTimeLeft] = 36;
  gp[g::kDelayTimeRight] = 54;
  gp[g::kDelayFeedback] = 70;
  gp[g::kDelayPingPong] = 100;
  t.channels[0].notes = {{0, 72, 110}, {0, 76, 100}, {0, 79, 100},
                         {12, 72, 0},  {12, 76, 0},  {12, 79, 0}};
  return t;
}

tune::Tune SungWord() {
  tune::Tune t;
  t.tick_division = 96;
  t.patches.push_back(Record(testing::SingerPatch()));
  t.texts = {"hE-lo sIN-stArz"};
  t.channels[15].controllers[3] = {{0, 0}};
  t.channels[15].notes = {{0, 57, 100},   {60, 57, 0},  {64, 60, 100},  {120, 60, 0},
                          {124, 64, 100}, {184, 64, 0}, {188, 62, 100}, {260, 62, 0}};
  return t;
}

void PrintTo(const GoldenCase& c, std::ostream* os) {
  *os << c.name;
}

const GoldenCase kCases[] = {
    {"filter_sweep", 1.0, FilterSweep},
    {"envelopes", 1.0, Envelopes},
    {"reverb_tail", 1.5, ReverbTail},
    {"sung_word", 1.5, SungWord},
};

std::vector<int16_t> Render(const tune::Tune& t, double seconds) {
  std::vector<uint8_t> bytes;
  std::string error;
  EXPECT_TRUE(tune::WriteBlock(t, &bytes, &error)) << error;
  auto player = std::make_unique<Player>();
  player->Load(tune::ReadTrustedBlock(bytes.data()));
  player->Start();
  const auto frames = static_cast<uint32_t>(seconds * kSampleRate);
  std::vector<int16_t> pcm(2 * static_cast<size_t>(frames));
  player->Render(pcm.data(), frames);
  return pcm;
}

bool WriteFlac(const std::string& path, const std::vector<int16_t>& pcm) {
  SF_INFO info{};
  info.samplerate = kSampleRate;
  info.channels = 2;
  info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) return false;
  const sf_count_t frames = static_cast<sf_count_t>(pcm.size() / 2);
  const bool ok = sf_writef_short(f, pcm.data(), frames) == frames;
  sf_close(f);
  return ok;
}

bool ReadFlac(const std::string& path, std::vector<int16_t>* pcm) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return false;
  pcm->resize(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
  const bool ok = info.channels == 2 && sf_readf_short(f, pcm->data(), info.frames) == info.frames;
  sf_close(f);
  return ok;
}

class GoldenTest : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(GoldenTest, MatchesTheStoredRender) {
  const GoldenCase& c = GetParam();
  const std::string expected_path = std::string(RN_GOLDEN_DIR) + "/" + c.name + ".flac";
  const std::string actual_path = std::string(RN_GOLDEN_DIR) + "/" + c.name + ".actual.flac";
  const auto actual = Render(c.make(), c.seconds);
  const char* regen = std::getenv("RAVELNOTE_REGEN_GOLDEN");
  if (regen && std::string(regen) == "1") {
    ASSERT_TRUE(WriteFlac(expected_path, actual)) << expected_path;
    std::remove(actual_path.c_str());
    GTEST_SKIP() << "regenerated " << expected_path;
  }
  std::vector<int16_t> expected;
  ASSERT_TRUE(ReadFlac(expected_path, &expected))
      << "missing " << expected_path << "; run with RAVELNOTE_REGEN_GOLDEN=1 to create it";
  int worst = 0;
  size_t worst_at = 0;
  const size_t n = std::min(expected.size(), actual.size());
  for (size_t i = 0; i < n; ++i) {
    const int d = std::abs(expected[i] - actual[i]);
    if (d > worst) {
      worst = d;
      worst_at = i / 2;
    }
  }
  const bool ok = expected.size() == actual.size() && worst <= kToleranceLsb;
  if (!ok) WriteFlac(actual_path, actual);
  EXPECT_TRUE(ok) << c.name << ": largest difference " << worst << " LSB at frame " << worst_at
                  << " (sizes " << expected.size() << " and " << actual.size()
                  << "); actual render written to " << actual_path;
  // The render must hold sound, or the comparison proves little.
  int peak = 0;
  for (int16_t v : actual) peak = std::max(peak, std::abs(static_cast<int>(v)));
  EXPECT_GT(peak, 1000) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Features, GoldenTest, ::testing::ValuesIn(kCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace rn::synth
