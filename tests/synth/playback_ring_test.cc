// PlaybackRing: the hand-over from queued silence to a new tune, step by step, as the producer and
// the consumer meet it when the producer is slow.
#include "synth/playback_ring.h"

#include <gtest/gtest.h>

#include <vector>

namespace rn::synth {
namespace {

constexpr uint32_t kChunk = 256;
constexpr uint32_t kRequest = 2048;

// The tune's frame k, as a producer would render it: never silent, and telling its frame apart.
int16_t Left(uint64_t k) { return static_cast<int16_t>(k % 30000 + 1); }
int16_t Right(uint64_t k) { return static_cast<int16_t>(-static_cast<int32_t>(k % 30000) - 1); }

class Producer {
 public:
  explicit Producer(PlaybackRing& ring) : ring_(ring) {}
  void Silence(uint32_t frames) {
    for (uint32_t n = 0; n < frames; n += kChunk) {
      std::fill_n(ring_.next(), 2 * kChunk, int16_t{0});
      ring_.Publish(kChunk);
    }
  }
  void Start(uint32_t gen) {
    ring_.MarkStart(gen);
    tune_frame_ = 0;
  }
  void Tune(uint32_t frames) {
    for (uint32_t n = 0; n < frames; n += kChunk) {
      int16_t* dst = ring_.next();
      for (uint32_t i = 0; i < kChunk; ++i, ++tune_frame_) {
        dst[2 * i] = Left(tune_frame_);
        dst[2 * i + 1] = Right(tune_frame_);
      }
      ring_.Publish(kChunk);
    }
  }

 private:
  PlaybackRing& ring_;
  uint64_t tune_frame_ = 0;
};

// What the consumer hears, in one request.
struct Heard {
  uint32_t from_ring = 0;
  std::vector<int16_t> out;
  bool Silent() const {
    for (int16_t s : out)
      if (s) return false;
    return true;
  }
  // True when the request is the tune's frames first..first+frames-1 without a gap.
  bool TuneFrom(uint64_t first) const {
    for (size_t i = 0; i < out.size() / 2; ++i)
      if (out[2 * i] != Left(first + i) || out[2 * i + 1] != Right(first + i)) return false;
    return true;
  }
};

Heard Take(PlaybackRing& ring, uint32_t frames = kRequest) {
  Heard h;
  h.out.assign(2 * frames, 12345);
  h.from_ring = ring.Consume(h.out.data(), frames);
  return h;
}

TEST(PlaybackRingTest, ASlowFirstRenderDelaysTheTuneButNeverCutsIt) {
  // The device asks before the producer is far into the new tune: nothing was queued before Play
  // (the usual case right after a switch), so the tune's start is the consumer's next frame.
  auto ring = std::make_unique<PlaybackRing>();
  ring->stopped = false;
  Producer producer(*ring);
  producer.Start(1);
  producer.Tune(2 * kChunk);
  Heard first = Take(*ring);
  EXPECT_TRUE(first.Silent()) << "the tune's first frames were played before enough was ready";
  EXPECT_EQ(first.from_ring, 0u);
  EXPECT_EQ(ring->heard_gen(), 0u);

  producer.Tune(4096 - 2 * kChunk);
  EXPECT_TRUE(Take(*ring).TuneFrom(0));
  EXPECT_EQ(ring->heard_gen(), 1u);
  producer.Tune(2048);
  EXPECT_TRUE(Take(*ring).TuneFrom(2048));
  EXPECT_EQ(ring->heard_frames(), 4096u);
}

TEST(PlaybackRingTest, QueuedSilenceIsPlayedUntilTheTuneIsReadyThenSkipped) {
  struct Case {
    uint32_t silence, tune_ready;
    bool tune_now;  // the first request is the tune from its first frame
  };
  for (const Case c : {Case{4096, 4096, true}, Case{8192, 4096, true}, Case{1024, 256, false},
                       Case{8192, 1024, false}, Case{512, 8192, true}}) {
    SCOPED_TRACE(::testing::Message() << "silence " << c.silence << ", tune " << c.tune_ready);
    auto ring = std::make_unique<PlaybackRing>();
    Producer producer(*ring);
    producer.Silence(c.silence);
    ring->stopped = false;
    producer.Start(1);
    producer.Tune(c.tune_ready);
    Heard first = Take(*ring);
    if (c.tune_now) {
      EXPECT_TRUE(first.TuneFrom(0));
      continue;
    }
    // Only queued silence: up to the tune's start and no further.
    EXPECT_TRUE(first.Silent());
    EXPECT_EQ(first.from_ring, std::min(c.silence, kRequest));
    EXPECT_EQ(ring->heard_frames(), 0u);
    producer.Tune(4096);
    EXPECT_TRUE(Take(*ring).TuneFrom(0));
  }
}

TEST(PlaybackRingTest, ProducerKeepsAheadOfWhatWillBePlayedAndNeverOverwritesIt) {
  auto ring = std::make_unique<PlaybackRing>();
  Producer producer(*ring);
  producer.Silence(PlaybackRing::kAheadFrames);
  EXPECT_EQ(ring->queued(), PlaybackRing::kAheadFrames);
  ring->stopped = false;
  producer.Start(1);
  // Queued silence the consumer will skip does not count as being ahead.
  EXPECT_EQ(ring->queued(), 0u);
  producer.Tune(PlaybackRing::kAheadFrames - kChunk);
  EXPECT_TRUE(ring->has_room(kChunk));
  producer.Tune(kChunk);
  EXPECT_FALSE(ring->has_room(kChunk)) << "the ring is full of unread frames";
  EXPECT_TRUE(Take(*ring).TuneFrom(0));
  EXPECT_TRUE(ring->has_room(kRequest));
  EXPECT_EQ(ring->queued(), PlaybackRing::kAheadFrames - kRequest);
}

TEST(PlaybackRingTest, StopFadesOverItsFirstFramesThenIsSilentAndUncounted) {
  auto ring = std::make_unique<PlaybackRing>();
  ring->stopped = false;
  Producer producer(*ring);
  producer.Start(1);
  producer.Tune(8192);
  ASSERT_TRUE(Take(*ring).TuneFrom(0));
  ring->stopped = true;
  Heard faded = Take(*ring);
  EXPECT_EQ(faded.out[0], Left(2048));  // full weight on the first frame
  for (uint32_t i = 1; i < PlaybackRing::kStopFadeFrames; ++i)
    ASSERT_LE(std::abs(faded.out[2 * i]), std::abs(Left(2048 + i))) << i;
  for (uint32_t i = PlaybackRing::kStopFadeFrames; i < kRequest; ++i) ASSERT_EQ(faded.out[2 * i], 0) << i;
  EXPECT_TRUE(Take(*ring).Silent());
  EXPECT_EQ(ring->heard_frames(), 2048u);
}

}  // namespace
}  // namespace rn::synth
