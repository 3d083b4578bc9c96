// Cost of the master limiter per frame: quiet material, where its interpolator sleeps, against
// material that keeps it at work (every sample within reach of the ceiling), so the price of
// holding the ceiling on true peak is a figure.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "synth/effects.h"

namespace rn::synth::bench {
namespace {

constexpr int kFrames = 4096;

// Noise and a saw at `level` (peak), interleaved stereo.
std::vector<float> Material(float level) {
  std::vector<float> x(2 * kFrames);
  Noise noise(7);
  float phase = 0;
  for (int i = 0; i < kFrames; ++i) {
    phase += 220.0f / kSampleRateF;
    phase -= static_cast<float>(static_cast<int>(phase));
    const float saw = 2.0f * phase - 1.0f;
    x[2 * i] = level * (0.7f * saw + 0.3f * noise.Next());
    x[2 * i + 1] = level * (0.7f * saw - 0.3f * noise.Next());
  }
  return x;
}

void BM_Limiter(benchmark::State& state) {
  const std::vector<float> input = Material(static_cast<float>(state.range(0)) / 100.0f);
  auto limiter = std::make_unique<Limiter>();
  std::vector<float> block(2 * kBlockFrames);
  for (auto _ : state) {
    for (int f = 0; f < kFrames; f += kBlockFrames) {
      std::copy(input.begin() + 2 * f, input.begin() + 2 * (f + kBlockFrames), block.begin());
      limiter->Process(block.data(), kBlockFrames);
    }
    benchmark::DoNotOptimize(block.data());
  }
  state.counters["ns_per_frame"] =
      benchmark::Counter(static_cast<double>(kFrames) * state.iterations(),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// Peak 0.2 (-14 dBFS): the interpolator sleeps; peak 3 (+9.5 dBFS): it runs on every frame.
BENCHMARK(BM_Limiter)->Arg(20)->Arg(300);

}  // namespace
}  // namespace rn::synth::bench

BENCHMARK_MAIN();
