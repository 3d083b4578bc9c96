// The ring across a switch from one tune to the next, in the orders in which the window thread,
// the mixing thread and the device callback can meet it: the old tune fades out over a few
// frames and never comes back, the new one starts from its first frame.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "synth/playback_ring.h"

namespace rn::synth {
namespace {

constexpr uint32_t kChunk = 256;
constexpr uint32_t kRequest = 2048;
constexpr uint32_t kFade = PlaybackRing::kStopFadeFrames;

// Tune t's frame k: never silent, and telling tune and frame apart.
int16_t Left(int t, uint64_t k) { return static_cast<int16_t>(t * 10000 + int(k % 9000) + 1); }
int16_t Right(int t, uint64_t k) { return static_cast<int16_t>(-Left(t, k)); }

class Producer {
 public:
  explicit Producer(PlaybackRing& ring) : ring_(ring) {}
  void Start(int tune, uint32_t gen) {
    ring_.MarkStart(gen);
    ring_.stopped = false;
    tune_ = tune;
    frame_ = 0;
  }
  void Render(uint32_t frames) {
    for (uint32_t n = 0; n < frames; n += kChunk) {
      int16_t* dst = ring_.next();
      for (uint32_t i = 0; i < kChunk; ++i, ++frame_) {
        dst[2 * i] = Left(tune_, frame_);
        dst[2 * i + 1] = Right(tune_, frame_);
      }
      ring_.Publish(kChunk);
    }
  }

 private:
  PlaybackRing& ring_;
  int tune_ = 0;
  uint64_t frame_ = 0;
};

// Everything the device was given, request after request.
struct Output {
  std::vector<int16_t> samples;
  void Take(PlaybackRing& ring, uint32_t frames = kRequest) {
    const size_t at = samples.size();
    samples.resize(at + 2 * frames);
    ring.Consume(samples.data() + at, frames);
  }
  size_t frames() const { return samples.size() / 2; }
};

// Reads the output as: tune `from` at full weight from its frame `first` on, then the fade, of
// `fade` frames after the last one at full weight (never louder, never of another frame), then
// silence, then tune `to` from its first frame to the end. Empty when it is so; what went wrong
// otherwise.
std::string Switch(const Output& out, int from, uint64_t first, int to, size_t fade = kFade - 1) {
  size_t i = 0;
  const size_t n = out.frames();
  auto l = [&](size_t f) { return out.samples[2 * f]; };
  while (i < n && l(i) == Left(from, first + i)) ++i;
  const size_t fade_start = i;
  while (i < n && l(i) != 0 && std::abs(l(i)) < std::abs(Left(from, first + i)) &&
         l(i) * Left(from, first + i) > 0)
    ++i;
  if (i - fade_start != fade) return "the old tune faded over " + std::to_string(i - fade_start) + " frames";
  while (i < n && l(i) == 0) ++i;
  const size_t start = i;
  if (start == n) return "the new tune was never heard";
  for (; i < n; ++i)
    if (l(i) != Left(to, i - start) || out.samples[2 * i + 1] != Right(to, i - start))
      return "frame " + std::to_string(i) + " is not the new tune's frame " + std::to_string(i - start) +
             " (the new tune began at output frame " + std::to_string(start) + ", the fade at " +
             std::to_string(fade_start) + ")";
  return "";
}

// Frames of tune t in the output, at full weight; and silent frames.
size_t FramesOf(const Output& out, int t) {
  size_t n = 0;
  for (size_t i = 0; i < out.frames(); ++i) n += out.samples[2 * i] / 10000 == t ? 1 : 0;
  return n;
}
size_t SilentFrames(const Output& out) {
  size_t n = 0;
  for (size_t i = 0; i < out.frames(); ++i) n += out.samples[2 * i] == 0 ? 1 : 0;
  return n;
}

TEST(SwitchRingTest, TheOldTuneFadesOutAndTheNewOneStartsFromItsFirstFrame) {
  // When the device asks, relative to the switch: before the producer has marked the new tune,
  // after it marked it but before enough of it is ready, or only once it is ready.
  enum class Ask { kBeforeTheMark, kBeforeItIsReady, kWhenReady };
  struct Case {
    const char* name;
    bool stop_first;  // Close silenced the output before the new tune was marked
    Ask ask;
  };
  for (const Case c : {Case{"closed, device asks before the mark", true, Ask::kBeforeTheMark},
                       Case{"closed, device asks during a slow first render", true, Ask::kBeforeItIsReady},
                       Case{"closed, new tune ready at the next request", true, Ask::kWhenReady},
                       Case{"restart without a stop, slow first render", false, Ask::kBeforeItIsReady},
                       Case{"restart without a stop, ready at the next request", false, Ask::kWhenReady}}) {
    SCOPED_TRACE(c.name);
    auto ring = std::make_unique<PlaybackRing>();
    Producer producer(*ring);
    producer.Start(1, 1);
    producer.Render(PlaybackRing::kAheadFrames);
    Output out;
    out.Take(*ring);
    out.Take(*ring);
    producer.Render(2 * kRequest);  // the ring is full of the old tune again
    if (c.stop_first) ring->stopped = true;
    if (c.ask == Ask::kBeforeTheMark) out.Take(*ring);
    producer.Start(2, 2);
    producer.Render(kChunk);
    if (c.ask != Ask::kWhenReady) out.Take(*ring);
    producer.Render(PlaybackRing::kAheadFrames - kChunk);
    out.Take(*ring);
    out.Take(*ring);
    EXPECT_EQ(Switch(out, 1, 0, 2), "");
    EXPECT_EQ(ring->heard_gen(), 2u);
    EXPECT_EQ(ring->heard_frames(), FramesOf(out, 2)) << "counted from the new start";
  }
}

TEST(SwitchRingTest, ASwitchDuringTheFirstBufferSkipsTheTuneThatWasNeverHeard) {
  auto ring = std::make_unique<PlaybackRing>();
  Producer producer(*ring);
  producer.Start(1, 1);
  producer.Render(kChunk);  // tune 1 is not ready when the device first asks
  Output out;
  out.Take(*ring);
  ring->stopped = true;  // and is closed before it was ever heard
  producer.Start(2, 2);
  producer.Render(PlaybackRing::kAheadFrames);
  out.Take(*ring);
  out.Take(*ring);
  EXPECT_EQ(Switch(out, 1, 0, 2, 0), "");
  EXPECT_EQ(FramesOf(out, 2) + SilentFrames(out), out.frames()) << "something of tune 1 was played";
  EXPECT_EQ(ring->heard_gen(), 2u);
}

TEST(SwitchRingTest, AStopAfterTheSwitchKeepsTheNewTuneSilentAndUncounted) {
  auto ring = std::make_unique<PlaybackRing>();
  Producer producer(*ring);
  producer.Start(1, 1);
  producer.Render(PlaybackRing::kAheadFrames);
  Output out;
  out.Take(*ring);
  producer.Start(2, 2);
  ring->stopped = true;  // Stop came after the new tune's Play
  producer.Render(PlaybackRing::kAheadFrames);
  out.Take(*ring);
  out.Take(*ring);
  for (size_t i = kRequest + kFade; i < out.frames(); ++i) ASSERT_EQ(out.samples[2 * i], 0) << i;
  EXPECT_EQ(ring->heard_frames(), 0u);
}

}  // namespace
}  // namespace rn::synth
