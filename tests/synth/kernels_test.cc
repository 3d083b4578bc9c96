// The engine's block kernels against themselves: filters that run side by side in SIMD lanes
// give every filter the same bits as when it runs alone.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "synth/filter.h"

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

}  // namespace
}  // namespace rn::synth
