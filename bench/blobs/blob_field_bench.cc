// Times the straightforward frame loop against the fast path in one run and prints the ratio.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "blobs/blob_field.h"
#include "blobs/field_kernels.h"

namespace {

using rn::blobs::Centres;
namespace blobs = rn::blobs;

// One whole cycle of the paths, so every placement the animation shows is weighed alike.
const std::vector<Centres>& Cycle() {
  static const std::vector<Centres> cycle = [] {
    std::vector<Centres> centres;
    for (int32_t t = 1; t <= 360; ++t) centres.push_back(blobs::ComputeCentres(t));
    return centres;
  }();
  return cycle;
}

template <typename Draw>
void RunFrames(benchmark::State& state, Draw draw) {
  std::vector<uint8_t> frame(blobs::kFieldWidth * blobs::kFieldHeight);
  const std::vector<Centres>& cycle = Cycle();
  size_t next = 0;
  for (auto _ : state) {
    draw(cycle[next], frame.data(), blobs::kFieldWidth);
    benchmark::DoNotOptimize(frame.data());
    benchmark::ClobberMemory();
    next = next + 1 == cycle.size() ? 0 : next + 1;
  }
  state.SetItemsProcessed(state.iterations() * blobs::kFieldWidth * blobs::kFieldHeight);
}

void BM_Reference(benchmark::State& state) {
  RunFrames(state, blobs::DrawFieldReference);
}
BENCHMARK(BM_Reference)->Unit(benchmark::kMicrosecond);

void BM_FastPath(benchmark::State& state) {
  state.SetLabel(blobs::internal::BestKernel() == blobs::internal::Kernel::kAvx2 ? "avx2"
                                                                                 : "portable");
  RunFrames(state, blobs::DrawField);
}
BENCHMARK(BM_FastPath)->Unit(benchmark::kMicrosecond);

// The fallback for processors without AVX2, on this one: a frame sums from a table filled once.
void BM_PortableKernel(benchmark::State& state) {
  auto table = std::make_unique<blobs::internal::TermTable>();
  blobs::internal::FillTermTable(blobs::internal::Kernel::kPortable, *table);
  RunFrames(state, [&](const Centres& c, uint8_t* pixels, ptrdiff_t pitch) {
    blobs::internal::SumField(blobs::internal::Kernel::kPortable, c, pixels, pitch, *table);
  });
}
BENCHMARK(BM_PortableKernel)->Unit(benchmark::kMicrosecond);

// The one-time cost of the term table that every later frame reads.
void BM_FillTermTable(benchmark::State& state) {
  auto table = std::make_unique<blobs::internal::TermTable>();
  const auto kernel = blobs::internal::BestKernel();
  for (auto _ : state) {
    blobs::internal::FillTermTable(kernel, *table);
    benchmark::DoNotOptimize(table->cells);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FillTermTable)->Unit(benchmark::kMicrosecond);

void BM_ComputeCentres(benchmark::State& state) {
  int32_t t = 0;
  for (auto _ : state) benchmark::DoNotOptimize(blobs::ComputeCentres(++t));
}
BENCHMARK(BM_ComputeCentres);

// Keeps the CPU time per frame of every repetition (or the median that the library computed,
// when only aggregates are reported), to compare medians at the end. CPU time, not wall time,
// because the machines are shared: a frame that waits for the processor did not get slower.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(OutputOptions options) : ConsoleReporter(options) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string& name = run.run_name.function_name;
      if (run.run_type == Run::RT_Iteration) {
        times_[name].push_back(run.GetAdjustedCPUTime());
      } else if (run.aggregate_name == "median") {
        medians_[name] = run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Median CPU time per iteration, or a negative value when the benchmark did not run.
  double Median(const std::string& name) const {
    if (const auto median = medians_.find(name); median != medians_.end()) return median->second;
    const auto found = times_.find(name);
    if (found == times_.end() || found->second.empty()) return -1;
    std::vector<double> v = found->second;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  }

 private:
  std::map<std::string, std::vector<double>> times_;
  std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                               : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double reference = reporter.Median("BM_Reference");
  const double fast = reporter.Median("BM_FastPath");
  const double portable = reporter.Median("BM_PortableKernel");
  if (reference > 0 && fast > 0) {
    std::printf("fast-path speed-up: %.1fx (reference %.0f us, fast path %.1f us per frame)\n",
                reference / fast, reference, fast);
  }
  if (reference > 0 && portable > 0) {
    std::printf("portable-kernel speed-up: %.1fx (%.1f us per frame)\n", reference / portable,
                portable);
  }
  return 0;
}
