// Playing a block allocates nothing: every operator new in this binary is counted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "tune/sequencer.h"
#include "tune_test_util.h"

namespace {
// Counts every call to the replaced global operator new. It is atomic so that allocations on any
// thread are counted, and relaxed because only totals taken before and after are compared.
std::atomic<long> g_allocations{0};
}  // namespace

// Sanitizers bring their own operator new; there the test is skipped.
#if !defined(RAVELNOTE_SANITIZED)
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // Maps a zero-byte request to one byte, because operator new must return a distinct non-null
  // pointer and malloc(0) may return null, which would then read as failure.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Both deletes go to free because every block handed out above came from malloc.
void operator delete(void* p) noexcept {
  std::free(p);
}
// The sized form must be replaced too, or sized deallocation could reach a default delete for
// memory that malloc gave out.
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
#endif

namespace rn::tune {
namespace {

TEST(AllocationTest, StartAndNextAllocateNothing) {
#if defined(RAVELNOTE_SANITIZED)
  GTEST_SKIP() << "operator new belongs to the sanitizer here";
#endif
  Tune tune = testing::EmptyTune();
  tune.globals = {{0, 400000}, {96, 450000}};
  for (int c = 0; c < kChannelCount; ++c) {
    ChannelEvents& ch = tune.channels[c];
    for (uint32_t i = 0; i < 50; ++i) {
      ch.notes.push_back({i * 7, 60, static_cast<uint8_t>(i % 2 * 100)});
    }
    ch.programs = {{0, 0}, {0, 0}};
    ch.pitch_bends = {{3, 0, 64}};
    for (int k = 0; k < kControllerCount; ++k) ch.controllers[k] = {{5, 1}, {90, 2}};
  }
  const std::vector<uint8_t> bytes = testing::Write(tune);
  const Block block = testing::Read(bytes);
  Sequencer sequencer;
  Moment m;
  int moments = 0;
  // The snapshot follows writing, reading and constructing the sequencer, so only Start and the
  // Next loop fall inside the counted window.
  const long before = g_allocations.load();
  sequencer.Start(block);
  while (sequencer.Next(&m)) ++moments;
  const long during = g_allocations.load() - before;
  EXPECT_EQ(during, 0);
  // Requiring more than 50 moments shows the loop really played events, so a zero count cannot
  // come from an empty playback.
  EXPECT_GT(moments, 50);

  // The counter does see allocations.
  const long probe = g_allocations.load();
  // Copying a vector must allocate; this shows the replaced operator new is live, so a counter
  // that never moves cannot pass the check above.
  const std::vector<uint8_t> copy(bytes);
  EXPECT_GT(g_allocations.load() - probe, 0);
  EXPECT_EQ(copy.size(), bytes.size());
}

}  // namespace
}  // namespace rn::tune
