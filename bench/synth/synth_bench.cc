// Render speed of the synthesizer as a multiple of real time, and the cost of a silent tail.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "dense_tune.h"
#include "synth/player.h"

namespace rn::synth::bench {
namespace {

constexpr uint32_t kChunk = 1024;

// Renders the dense tune from its start; reports seconds of audio per second of CPU.
void BM_DenseTune(benchmark::State& state) {
  const std::vector<uint8_t> bytes = DenseBlock(16);
  const tune::Block block = tune::ReadTrustedBlock(bytes.data());
  auto player = std::make_unique<Player>();
  player->Load(block);
  std::vector<int16_t> pcm(2 * kChunk);
  const uint32_t frames = static_cast<uint32_t>(state.range(0)) * kSampleRate;
  int peak_voices = 0;
  double voice_sum = 0;
  int voice_samples = 0;
  for (auto _ : state) {
    player->Start();
    for (uint32_t done = 0; done < frames; done += kChunk) {
      player->Render(pcm.data(), kChunk);
      const int voices = player->engine().ActiveVoices();
      peak_voices = std::max(peak_voices, voices);
      voice_sum += voices;
      ++voice_samples;
    }
    benchmark::DoNotOptimize(pcm.data());
  }
  state.counters["realtime_x"] = benchmark::Counter(
      static_cast<double>(frames) / kSampleRate * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["peak_voices"] = peak_voices;
  state.counters["mean_voices"] = voice_sum / std::max(1, voice_samples);
}
BENCHMARK(BM_DenseTune)->Arg(20)->Unit(benchmark::kMillisecond);

// After the last note: reverb and delay still run on a decaying, then silent, signal.
// Flushed denormals keep this no dearer than playing.
void BM_SilentTail(benchmark::State& state) {
  const std::vector<uint8_t> bytes = DenseBlock(2);
  const tune::Block block = tune::ReadTrustedBlock(bytes.data());
  auto player = std::make_unique<Player>();
  player->Load(block);
  player->Start();
  std::vector<int16_t> pcm(2 * kChunk);
  // Play the two bars, then 60 s of tail, so the reverb has decayed into the tiny numbers.
  for (uint32_t done = 0; done < 64 * kSampleRate; done += kChunk)
    player->Render(pcm.data(), kChunk);
  const uint32_t frames = 10 * kSampleRate;
  for (auto _ : state) {
    for (uint32_t done = 0; done < frames; done += kChunk) player->Render(pcm.data(), kChunk);
    benchmark::DoNotOptimize(pcm.data());
  }
  state.counters["realtime_x"] =
      benchmark::Counter(10.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SilentTail)->Unit(benchmark::kMillisecond);

// One voice of a two-saw patch, to state the cost per voice.
void BM_OneVoice(benchmark::State& state) {
  auto engine = std::make_unique<Engine>();
  const tune::Tune t = DenseTune(1);
  std::vector<uint8_t> rec(t.patches[3].params.begin(), t.patches[3].params.end());
  rec.push_back(0);
  struct One : TuneSource {
    const uint8_t* patch;
    const uint8_t* Patch(uint32_t) const override { return patch; }
    const char* Text(uint32_t) const override { return " "; }
  } source;
  source.patch = rec.data();
  const uint8_t globals[kGlobalParams] = {};
  engine->Reset(&source, globals, kGlobalParams);
  engine->NoteOn(0, 60, 100);
  std::vector<float> out(2 * kChunk);
  for (auto _ : state) {
    engine->Render(out.data(), kChunk);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["voice_realtime_x"] = benchmark::Counter(
      static_cast<double>(kChunk) / kSampleRate * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OneVoice);

}  // namespace
}  // namespace rn::synth::bench

// `synth_bench --write-dense FILE` writes the dense tune's block, for rntune render and listening.
int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--write-dense") {
    const auto bytes = rn::synth::bench::DenseBlock(16);
    FILE* f = std::fopen(argv[2], "wb");
    if (!f) return 1;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    return std::fclose(f) == 0 ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
