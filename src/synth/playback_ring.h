// PlaybackRing: the frames between the mixing thread (one producer) and the consumer (the audio
// callback, or the mixing thread itself when there is no device), without locks.
//
// Before a tune starts the producer queues silence; Play marks the ring frame where the tune's
// first frame will lie. The consumer plays the queued silence until a fair part of the new tune is
// ready, then skips what is left of the silence and goes on from the tune's first frame, so the
// tune starts soon after Play and is never cut by a gap while its first frames are being rendered.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

namespace rn::synth {

class PlaybackRing {
 public:
  static constexpr uint32_t kFrames = 16384;        // capacity, a power of two
  static constexpr uint32_t kAheadFrames = 8192;    // the producer renders this far ahead (186 ms)
  static constexpr uint32_t kStopFadeFrames = 256;  // the output falls silent over 6 ms, not at once
  static constexpr uint64_t kNoStart = UINT64_MAX;

  // Producer side ---------------------------------------------------------------------------

  uint64_t written() const { return write_pos_.load(std::memory_order_relaxed); }
  // How many frames are queued ahead of what the consumer will play next: queued silence that
  // the consumer will skip does not count.
  uint64_t queued() const {
    const uint64_t r = read_pos_.load(std::memory_order_acquire);
    const uint64_t start = play_start_.load(std::memory_order_relaxed);
    return written() - (start != kNoStart && start > r ? start : r);
  }
  // Room for `frames` more frames without overwriting what the consumer has not read.
  bool has_room(uint32_t frames) const {
    return written() - read_pos_.load(std::memory_order_acquire) + frames <= kFrames;
  }
  // The frames written from now on belong to the tune that request `gen` started.
  void MarkStart(uint32_t gen) {
    play_start_.store(written(), std::memory_order_release);
    start_gen_.store(gen, std::memory_order_release);
  }
  // Where the next `frames` frames go; sizes that divide the ring never straddle its end.
  int16_t* next() { return ring_ + 2 * (written() & (kFrames - 1)); }
  void Publish(uint32_t frames) { write_pos_.store(written() + frames, std::memory_order_release); }

  // Either side -----------------------------------------------------------------------------

  std::atomic<bool> stopped{true};  // set by Stop, cleared by Play; read by the consumer

  // Consumer side ---------------------------------------------------------------------------

  // Takes `frames` frames into out (which may be null: the frames are only counted). Returns
  // how many frames came from the ring; the rest of out is silence.
  uint32_t Consume(int16_t* out, uint32_t frames) {
    uint64_t r = read_pos_.load(std::memory_order_relaxed);
    const uint64_t w = write_pos_.load(std::memory_order_acquire);
    const uint32_t gen = start_gen_.load(std::memory_order_acquire);
    const uint64_t start = play_start_.load(std::memory_order_acquire);
    // start can be ahead of the w read above when the producer moved on in between.
    bool pending = start != kNoStart && gen != consumer_gen_;
    const uint64_t take_up = std::min<uint64_t>(2ull * frames, kAheadFrames);
    if (pending && w >= start && w - start >= take_up) {
      pending = false;
      consumer_gen_ = gen;
      heard_frames_.store(0, std::memory_order_relaxed);
      heard_gen_.store(gen, std::memory_order_release);
      if (r < start) r = start;
    }
    // Until the tune is taken up only the silence queued before it is played: reading on into
    // its first frames would leave a gap wherever the producer has not yet been.
    const uint64_t end = pending ? std::min(start, w) : w;
    const bool is_stopped = stopped.load(std::memory_order_acquire);
    const uint32_t available = r < end ? static_cast<uint32_t>(std::min<uint64_t>(end - r, frames)) : 0;
    uint64_t heard = 0;
    for (uint32_t i = 0; i < available; ++i) {
      const uint32_t slot = static_cast<uint32_t>((r + i) & (kFrames - 1));
      int32_t left = ring_[2 * slot], right = ring_[2 * slot + 1];
      if (is_stopped) {
        // A fade over the first frames after Stop, silence after that.
        const int32_t weight =
            consumer_stopped_ || i >= kStopFadeFrames ? 0 : static_cast<int32_t>(kStopFadeFrames - i);
        left = left * weight / static_cast<int32_t>(kStopFadeFrames);
        right = right * weight / static_cast<int32_t>(kStopFadeFrames);
      } else if (start != kNoStart && !pending && r + i >= start) {
        ++heard;
      }
      if (out) {
        out[2 * i] = static_cast<int16_t>(left);
        out[2 * i + 1] = static_cast<int16_t>(right);
      }
    }
    // An underrun is played as silence rather than waited for.
    if (out && available < frames) std::memset(out + 2 * available, 0, (frames - available) * 4u);
    consumer_stopped_ = is_stopped;
    read_pos_.store(r + available, std::memory_order_release);
    if (heard) heard_frames_.fetch_add(heard, std::memory_order_relaxed);
    return available;
  }

  // Frames of the taken-up tune that the consumer has played, and the request they belong to.
  uint64_t heard_frames() const { return heard_frames_.load(std::memory_order_relaxed); }
  uint32_t heard_gen() const { return heard_gen_.load(std::memory_order_acquire); }

 private:
  int16_t ring_[kFrames * 2] = {};
  std::atomic<uint64_t> write_pos_{0};  // frames written by the producer
  std::atomic<uint64_t> read_pos_{0};   // frames taken by the consumer
  std::atomic<uint32_t> start_gen_{0};  // the request that play_start_ belongs to
  std::atomic<uint64_t> play_start_{kNoStart};

  uint32_t consumer_gen_ = 0;
  bool consumer_stopped_ = true;
  std::atomic<uint64_t> heard_frames_{0};
  std::atomic<uint32_t> heard_gen_{0};
};

}  // namespace rn::synth
