// PlaybackRing: the frames between the mixing thread (one producer) and the consumer (the audio
// callback, or the mixing thread itself when there is no device), without locks.
//
// The ring lives as long as the audio device and carries one tune after another. Play marks the
// ring frame where the new tune's first frame will lie. Until a fair part of the new tune is
// ready, the consumer plays what was queued before that frame, faded out and then silent (the
// earlier tune, or the silence written while nothing played); then it skips what is left of it
// and goes on from the new tune's first frame. So the new tune starts soon after Play, is never
// cut by a gap while its first frames are being rendered, and nothing of the earlier tune is
// heard after the switch but a short fade.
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
  static_assert(kStopFadeFrames == 1u << 8, "the fade divides by a shift");
  static constexpr uint64_t kNoStart = UINT64_MAX >> 16;  // no tune was marked yet

  // Producer side ---------------------------------------------------------------------------

  uint64_t written() const { return write_pos_.load(std::memory_order_relaxed); }
  // How many frames are queued ahead of what the consumer will play next: frames queued before
  // the latest start, which the consumer will skip, do not count.
  uint64_t queued() const {
    const uint64_t r = read_pos_.load(std::memory_order_acquire);
    const uint64_t start = StartOf(mark_.load(std::memory_order_relaxed));
    return written() - (start != kNoStart && start > r ? start : r);
  }
  // Room for `frames` more frames without overwriting what the consumer has not read.
  bool has_room(uint32_t frames) const {
    return written() - read_pos_.load(std::memory_order_acquire) + frames <= kFrames;
  }
  // The frames written from now on belong to the tune that request `gen` started. The frame and
  // the request travel in one word, so the consumer never pairs one tune's start with another's
  // request; the request keeps its low 16 bits.
  void MarkStart(uint32_t gen) {
    mark_.store(written() << 16 | (gen & 0xFFFFu), std::memory_order_release);
  }
  // Where the next `frames` frames go; sizes that divide the ring never straddle its end.
  int16_t* next() { return ring_ + 2 * (written() & (kFrames - 1)); }
  void Publish(uint32_t frames) { write_pos_.store(written() + frames, std::memory_order_release); }

  // Either side -----------------------------------------------------------------------------

  // Set by Stop; cleared when a tune starts. Read by the consumer before the start mark, so a
  // cleared flag is never seen without the mark that was made before it was cleared.
  std::atomic<bool> stopped{true};

  // Consumer side ---------------------------------------------------------------------------

  // Takes `frames` frames into out (which may be null: the frames are only counted). Returns
  // how many frames came from the ring; the rest of out is silence.
  uint32_t Consume(int16_t* out, uint32_t frames) {
    uint64_t r = read_pos_.load(std::memory_order_relaxed);
    const bool is_stopped = stopped.load(std::memory_order_acquire);
    const uint64_t w = write_pos_.load(std::memory_order_acquire);
    const uint64_t mark = mark_.load(std::memory_order_acquire);
    const uint64_t start = StartOf(mark);
    const uint32_t gen = static_cast<uint32_t>(mark & 0xFFFFu);
    // start can be ahead of the w read above when the producer moved on in between.
    bool pending = start != kNoStart && gen != consumer_gen_;
    const uint64_t take_up = std::min<uint64_t>(2ull * frames, kAheadFrames);
    const bool ready = pending && w >= start && w - start >= take_up;
    uint32_t i = 0;
    uint64_t heard = 0;
    for (; i < frames; ++i, ++r) {
      // A ready tune is taken up once what plays before it has faded out.
      if (pending && ready && (fade_left_ == 0 || r >= start)) {
        pending = false;
        consumer_gen_ = gen;
        heard_frames_.store(0, std::memory_order_relaxed);
        heard = 0;
        heard_gen_.store(gen, std::memory_order_release);
        if (r < start) r = start;
      }
      // Until the tune is taken up only what was queued before it is played: reading on into
      // its first frames would leave a gap wherever the producer has not yet been.
      if (r >= (pending ? std::min(start, w) : w)) break;
      const uint32_t slot = static_cast<uint32_t>(r & (kFrames - 1));
      int32_t left = ring_[2 * slot], right = ring_[2 * slot + 1];
      // Stopped, or waiting for a new tune: what is queued fades out over its first frames, the
      // fade going on where the last request left it, and is silent after that.
      if (is_stopped || pending) {
        const int32_t weight = static_cast<int32_t>(fade_left_);
        if (fade_left_ > 0) --fade_left_;
        left = left * weight >> 8;  // / kStopFadeFrames
        right = right * weight >> 8;
      } else if (r >= start) {  // never true without a start
        ++heard;
      }
      if (out) {
        out[2 * i] = static_cast<int16_t>(left);
        out[2 * i + 1] = static_cast<int16_t>(right);
      }
    }
    // An underrun is played as silence rather than waited for; after it there is nothing to fade.
    if (out && i < frames) std::memset(out + 2 * i, 0, (frames - i) * 4u);
    if (i < frames) fade_left_ = 0;
    else if (!is_stopped && !pending) fade_left_ = kStopFadeFrames;
    read_pos_.store(r, std::memory_order_release);
    if (heard) heard_frames_.fetch_add(heard, std::memory_order_relaxed);
    return i;
  }

  // Frames of the taken-up tune that the consumer has played, and the low 16 bits of the request
  // they belong to.
  uint64_t heard_frames() const { return heard_frames_.load(std::memory_order_relaxed); }
  uint32_t heard_gen() const { return heard_gen_.load(std::memory_order_acquire); }

 private:
  static uint64_t StartOf(uint64_t mark) { return mark >> 16; }

  int16_t ring_[kFrames * 2] = {};
  std::atomic<uint64_t> write_pos_{0};  // frames written by the producer
  std::atomic<uint64_t> read_pos_{0};   // frames taken by the consumer
  // The latest start: its ring frame in the high 48 bits, its request in the low 16.
  std::atomic<uint64_t> mark_{UINT64_MAX};  // StartOf gives kNoStart

  uint32_t consumer_gen_ = 0;
  uint32_t fade_left_ = 0;  // the weight of the next faded frame, in 1/kStopFadeFrames
  std::atomic<uint64_t> heard_frames_{0};
  std::atomic<uint32_t> heard_gen_{0};
};

}  // namespace rn::synth
