// The engine's block kernels against themselves: filters that run side by side in SIMD lanes
// give every filter the same bits as when it runs alone; a reverb that fell asleep in a long
// silence sounds as one that stayed awake.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "synth/effects.h"
#include "synth/filter.h"
#include "synth/params.h"

namespace rn::synth {
namespace {

struct FilterSetting {
  int type;
  float cutoff, resonance, drive;
};

// Renders three blocks of noise through each filter (the third with the cutoff moved, so the
// coefficients ramp), either all jobs in one call or one job a call; returns every output.
std::vector<float> RunBlocks(const std::vector<FilterSetting>& settings, int n, bool together) {
  const size_t count = settings.size();
  std::vector<FilterState> states(count);
  std::vector<FilterJob> jobs(count);
  std::vector<float> out;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  for (int block = 0; block < 3; ++block) {
    std::vector<float> bufs(count * kBlockFrames);
    for (float& x : bufs) x = noise(rng);
    std::vector<const FilterJob*> pointers;
    for (size_t j = 0; j < count; ++j) {
      const FilterSetting& s = settings[j];
      PrepareFilterJob(jobs[j], &bufs[j * kBlockFrames], states[j], s.type,
                       s.cutoff + (block == 2 ? 12.0f : 0.0f), s.resonance, s.drive, block == 0);
      pointers.push_back(&jobs[j]);
    }
    if (together) {
      RunFilterJobs(pointers.data(), static_cast<int>(count), n);
    } else {
      for (const FilterJob* job : pointers) RunFilterJobs(&job, 1, n);
    }
    for (size_t j = 0; j < count; ++j)
      out.insert(out.end(), &bufs[j * kBlockFrames], &bufs[j * kBlockFrames] + n);
  }
  return out;
}

// Twelve filters of every type, enough for a full group of lanes and a partial one, a few
// resonant or driven; whole and partial blocks.
TEST(FilterLanesTest, EveryFilterSoundsAsItDoesAlone) {
  const std::vector<FilterSetting> settings = {
      {1, 60, 20, 0},  {2, 80, 100, 0}, {3, 40, 64, 30}, {4, 90, 10, 0},
      {5, 50, 120, 0}, {1, 110, 127, 0}, {5, 95, 40, 90}, {2, 20, 0, 0},
      {3, 70, 90, 0},  {4, 30, 127, 60}, {5, 10, 0, 0},  {1, 5, 64, 0}};
  for (int n : {kBlockFrames, 17, 1}) {
    SCOPED_TRACE(n);
    const std::vector<float> alone = RunBlocks(settings, n, false);
    const std::vector<float> together = RunBlocks(settings, n, true);
    ASSERT_EQ(alone.size(), together.size());
    EXPECT_EQ(std::memcmp(alone.data(), together.data(), alone.size() * sizeof(float)), 0);
    // The filters did something: no output is its noise input passed through.
    float energy = 0;
    for (float x : alone) energy += x * x;
    EXPECT_GT(energy, 0.01f * static_cast<float>(alone.size()));
  }
}

// A burst, 80 s of silence, a second burst: the reverb falls asleep in the silence and must wake
// where one that never sleeps would be (its tail then circles some 360 dB down, far below any
// output bit). Catches sleep bookkeeping that loses the write positions or the line modulation.
TEST(ReverbSleepTest, WakesWhereAnAwakeReverbWouldBe) {
  DenormalGuard guard;
  uint8_t globals[kGlobalSlots] = {};
  globals[g::kReverbLevel] = 100;
  globals[g::kReverbDecay] = 90;
  globals[g::kReverbSize] = 70;
  globals[g::kReverbModulation] = 90;
  auto sleepy = std::make_unique<Reverb>();
  auto awake = std::make_unique<Reverb>();
  awake->StayAwake(true);
  for (Reverb* r : {sleepy.get(), awake.get()}) {
    r->Configure(globals);
    r->Clear();
  }
  constexpr int kSilentBlocks = 80 * kSampleRate / kBlockFrames;
  float in[kBlockFrames], out[2][2][kBlockFrames];
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
  bool slept = false;
  float largest_difference = 0, largest_output = 0;
  for (int block = 0; block < kSilentBlocks + 400; ++block) {
    const bool burst = block < 20 || (block >= kSilentBlocks && block < kSilentBlocks + 20);
    for (float& x : in) x = burst ? noise(rng) : 0.0f;
    for (auto& side : out)
      for (auto& ch : side) std::fill(ch, ch + kBlockFrames, 0.0f);
    sleepy->Process(in, out[0][0], out[0][1], kBlockFrames);
    awake->Process(in, out[1][0], out[1][1], kBlockFrames);
    slept = slept || sleepy->asleep();
    if (sleepy->asleep()) {
      ASSERT_TRUE(AllZero(out[0][0], kBlockFrames));
    }
    if (block < kSilentBlocks) continue;
    for (int c = 0; c < 2; ++c) {
      for (int i = 0; i < kBlockFrames; ++i) {
        largest_difference = std::max(largest_difference, std::fabs(out[0][c][i] - out[1][c][i]));
        largest_output = std::max(largest_output, std::fabs(out[1][c][i]));
      }
    }
  }
  EXPECT_TRUE(slept);
  EXPECT_FALSE(sleepy->asleep());
  EXPECT_GT(largest_output, 0.01f);
  EXPECT_LT(largest_difference, 1e-12f);
}

}  // namespace
}  // namespace rn::synth
