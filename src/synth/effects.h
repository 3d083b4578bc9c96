// Channel and master effects: chorus, equalizer, compressor, stereo delay, reverb and the
// lookahead true-peak limiter.
#pragma once

#include <cstdint>
#include <memory>

#include "synth/dsp.h"

namespace rn::synth {

// Watches an effect's input for silence and, once in `every` frames of it, asks whether the
// effect has died away; then the effect sleeps until its input is no longer silent.
class SleepWatch {
 public:
  void Clear() {
    quiet_frames_ = 0;
    asleep_ = false;
  }
  // Whether the effect sleeps through this block of n frames; fall_asleep() looks (and clears
  // what has died away).
  template <typename FallAsleep>
  bool Sleeps(bool silent, int n, int every, FallAsleep&& fall_asleep) {
    if (!silent) {
      Clear();
      return false;
    }
    quiet_frames_ += n;
    if (!asleep_ && quiet_frames_ >= every) {
      quiet_frames_ = 0;
      asleep_ = fall_asleep();
    }
    return asleep_;
  }
  bool asleep() const { return asleep_; }

 private:
  int quiet_frames_ = 0;  // silent input since the last look
  bool asleep_ = false;
};

// Stereo chorus/flanger: two modulated delay lines a quarter period apart, with feedback.
class Chorus {
 public:
  static constexpr int kSize = 2048;  // 46 ms per side
  void Clear();
  // mix, rate, depth, feedback as patch bytes (floats, modulated by controllers).
  void Process(float* left, float* right, int n, float mix, float rate, float depth,
               float feedback);

 private:
  // The right line starts a cache line after the left one's end, so the two lines written at
  // the same index use different L1 cache sets.
  static constexpr int kStagger = 16;
  float* line(int c) { return memory_ + c * (kSize + kStagger); }
  float memory_[2 * kSize + kStagger] = {};
  int write_ = 0;
  float phase_ = 0;
  float delay_[2] = {0, 0};  // samples, reached at the end of the last block
  float mix_ = 0;
};

// Three bands in a row: a low shelf, a peaking band and a high shelf (RBJ biquads, shelves with
// slope 1). A band at 0 dB is skipped; coefficients are worked out only when a setting moves.
class Equalizer {
 public:
  enum Band { kLow = 0, kMid = 1, kHigh = 2 };
  void Clear();
  // Settings as bytes: gains (64 = 0 dB), frequencies (cutoff steps), the peaking band's Q.
  void Set(float low_gain, float low_freq, float mid_gain, float mid_freq, float mid_q,
           float high_gain, float high_freq) {
    if (low_gain != setting_[kLow][0] || low_freq != setting_[kLow][1])
      SetBand(kLow, low_gain, low_freq, 0);
    if (mid_gain != setting_[kMid][0] || mid_freq != setting_[kMid][1] ||
        mid_q != setting_[kMid][2])
      SetBand(kMid, mid_gain, mid_freq, mid_q);
    if (high_gain != setting_[kHigh][0] || high_freq != setting_[kHigh][1])
      SetBand(kHigh, high_gain, high_freq, 0);
  }
  bool active() const { return on_[kLow] || on_[kMid] || on_[kHigh]; }
  // The bands that are on, in order, as filter pairs (left, right) for a chain of the caller's;
  // returns how many.
  int Bands(Biquad** pairs) {
    int count = 0;
    for (int b = 0; b < 3; ++b)
      if (on_[b]) pairs[count++] = filter_[b];
    return count;
  }

 private:
  void SetBand(int band, float gain, float freq, float q);
  Biquad filter_[3][2];
  float setting_[3][3] = {{-1, -1, -1}, {-1, -1, -1}, {-1, -1, -1}};  // gain, frequency, Q
  bool on_[3] = {};
};

// Feed-forward compressor with a peak detector and stereo link; the gain moves once per block
// and is ramped across it.
class Compressor {
 public:
  void Clear() {
    env_ = 0;
    gain_ = 1;
  }
  // threshold in dB (<= 0), ratio >= 1, attack and release in seconds, makeup in dB.
  void Process(float* left, float* right, int n, float threshold_db, float ratio, float attack,
               float release, float makeup_db);

 private:
  float env_ = 0;
  float gain_ = 1;
};

// Stereo delay with separate times, damped feedback and ping-pong cross-feed. A side's time is
// either fixed or a note value at the tune's tempo; a synced time follows a tempo change by
// crossfading from the old tap to the new one, so echoes neither click nor bend in pitch.
class StereoDelay {
 public:
  static constexpr int kSize = 131072;      // 2.97 s: a dotted quarter at 60 BPM and more
  static constexpr int kFadeFrames = 1323;  // 30 ms
  StereoDelay();
  // Reads the global bytes; the times are set at once (the next Process starts on them).
  void Configure(const uint8_t* globals, float quarter_seconds);
  // A new tempo: synced times move to their new length (before the first Process since Clear at
  // once, else by a crossfade).
  void SetTempo(float quarter_seconds);
  void Clear();
  // Adds the echoes of in (a stereo send) to out and to reverb_in (mono).
  void Process(const float* in_left, const float* in_right, float* out_left, float* out_right,
               float* reverb_in, int n);
  bool enabled() const { return level_ > 0; }
  // Asleep: the echoes have died away below kSleepLevel (cleared then) and the input is silent;
  // a block only moves the write position on.
  bool asleep() const { return sleep_.asleep(); }

 private:
  static constexpr int kSleepCheckFrames = 16384;
  static constexpr float kSleepLevel = 0x1p-60f;
  // Whether the echoes have died away; if so, clears them.
  bool FallAsleep();
  void SetTargets(float quarter_seconds);
  // The block's work; kWhole when both taps sit on whole samples and no crossfade runs.
  template <bool kWhole>
  void Run(const float* in_left, const float* in_right, float* out_left, float* out_right,
           float* reverb_in, int n);

  static constexpr int kStagger = 16;  // floats: one cache line between the two lines
  std::unique_ptr<float[]> memory_;
  float* line_[2];
  int write_ = 0;
  float sync_[2] = {0, 0};        // quarter notes, 0 = a fixed time
  float fixed_[2] = {220, 220};   // frames, when not synced
  float time_[2] = {220, 220};    // frames
  float target_[2] = {220, 220};  // frames; time_ moves here by the next crossfade
  float from_[2] = {220, 220};    // frames: the tap being faded out
  int fade_[2] = {0, 0};          // frames of the crossfade still to go
  bool started_ = false;          // a block has gone through since Clear
  float feedback_ = 0, damp_ = 1, pingpong_ = 0, level_ = 0, to_reverb_ = 0;
  float lp_[2] = {0, 0};
  SleepWatch sleep_;
};

// Feedback delay network: eight lines mixed by a Hadamard matrix, damped in the loop, fed through
// a pre-delay and four diffusing allpasses, with slowly moving line lengths against ringing.
class Reverb {
 public:
  static constexpr int kLines = 8;
  static constexpr int kLineSize = 8192;
  static constexpr int kPreDelaySize = 16384;
  static constexpr int kAllpasses = 4;
  static constexpr int kAllpassSize = 1024;
  // Floats between one buffer's end and the next one's start: a 64-byte cache line.
  static constexpr int kStagger = 16;
  static constexpr size_t kMemory = static_cast<size_t>(kLines) * (kLineSize + kStagger) +
                                    kPreDelaySize + kStagger +
                                    static_cast<size_t>(kAllpasses) * (kAllpassSize + kStagger);
  Reverb();
  void Configure(const uint8_t* globals);
  void Clear();
  // Adds the reverb of the mono input to out.
  void Process(const float* in, float* out_left, float* out_right, int n);
  bool enabled() const { return level_ > 0; }
  // Asleep: the tail has died away below kSleepLevel everywhere (some 360 dB down, far under
  // the last bit of any output) and the input is silent. The lines are cleared then, and a block
  // only moves the write positions and the line modulation on, as the full work would.
  bool asleep() const { return sleep_.asleep(); }
  // For tests: never fall asleep, so a render can be compared with one that does.
  void StayAwake(bool stay) { stay_awake_ = stay; }

 private:
  // Frames of silent input between two looks at whether the whole reverb has died away.
  static constexpr int kSleepCheckFrames = 8192;
  static constexpr float kSleepLevel = 0x1p-60f;
  // Whether everything has died away; if so, clears it.
  bool FallAsleep();
  // The block's work when awake, built for x86-64-v3 and for the baseline: the same body.
  RN_TARGET_V3 void RunV3(const float* in, float* out_left, float* out_right, int n,
                          const float* mod_step);
  RN_BASELINE_KERNEL void RunBase(const float* in, float* out_left, float* out_right, int n,
                                  const float* mod_step);
  [[gnu::always_inline]] inline void Run(const float* in, float* out_left, float* out_right, int n,
                                         const float* mod_step);

  std::unique_ptr<float[]> memory_;
  float* line_[kLines];
  float* predelay_line_;
  float* allpass_[kAllpasses];
  int length_[kLines] = {};
  int allpass_length_[kAllpasses] = {};
  float gain_[kLines] = {};
  float damp_state_[kLines] = {};
  float mod_offset_[kLines] = {};  // current extra delay of the moving lines, in samples
  int write_ = 0, predelay_write_ = 0, allpass_write_[kAllpasses] = {};
  int predelay_ = 0;
  float damp_ = 1, level_ = 0, mod_depth_ = 0, mod_phase_ = 0;
  Biquad low_cut_;
  SleepWatch sleep_;
  bool stay_awake_ = false;
};

// Lookahead true-peak limiter. A 4x polyphase interpolator (three 16-tap phases between each pair
// of samples, the samples themselves the fourth), refined by a parabola through the largest
// point and its neighbours, finds the peaks between samples as a digital-to-analogue converter
// draws them (true peak, as loudness meters measure it); the gain reaches what the highest of
// them needs before that stretch of signal leaves the delay line, and stays there across the
// interpolator's reach. So neither the samples nor the waveform between them pass the ceiling.
class Limiter {
 public:
  static constexpr int kLookahead = 64;          // 1.45 ms: the output delay
  static constexpr float kCeiling = 0.8912509f;  // -1.0 dBTP (29,204 in 16 bits)
  // What the detector holds its estimate to: 0.1 dB under the ceiling, for the part of the
  // waveform that a 16-tap interpolator cannot see (content within a few kHz of 22 kHz, such as
  // the edges of high saws, which longer interpolators and meters resolve).
  static constexpr float kTarget = 0.8810549f;  // -1.1 dBTP
  static constexpr int kTaps = 16;              // per interpolated phase
  static constexpr int kDetectorDelay = kTaps / 2;
  // The gain moves through two moving averages of this many frames each, so it bends smoothly
  // into and out of its ramps; together they fit in the lookahead less the detector's delay and
  // reach.
  static constexpr int kRamp = (kLookahead - 2 * kDetectorDelay) / 2;
  static constexpr int kRingSize = 256;  // frames of input kept, per channel
  Limiter();
  void Clear();
  // In place on interleaved stereo; output is delayed by kLookahead frames.
  void Process(float* interleaved, int n);

 private:
  static constexpr int kRing = kRingSize;
  void ProcessChunk(float* interleaved, int n);
  bool AtRest() const;
  // The gain at unity with nothing pending: the queue's one entry 1, the averages full of 1.
  bool AtUnity() const;
  // The gain of the next frame, given the gain it needs.
  float Gain(float need);
  // How much the parabola may add to the largest point it refines.
  static constexpr float kParabolaReach = 1.25f;
  // need_ for the n frames just taken in: the gain that brings the largest point of the two
  // waveforms from sample c = frame - kDetectorDelay to the next sample down to kTarget.
  void Detect(int n);

  // Interpolator coefficients: the points 1/4, 2/4 and 3/4 of the way to the next sample.
  float coef_[3][kTaps] = {};
  float last_point_[2] = {};  // the 3/4 point before the next frame's sample c, per channel
  float quiet_limit_ = 0;     // below this sample peak no interpolated point can pass the ceiling
  // Input, per channel, written twice (at i and i + kRing) so every window is contiguous.
  float ring_[2][2 * kRing] = {};
  float need_[kBlockFrames] = {};
  int pos_ = 0;  // frames taken in, modulo kRing
  // Monotonic queue of (frame, gain) holding the minimum required gain over the lookahead.
  float queue_gain_[kRing] = {};
  int64_t queue_frame_[kRing] = {};
  int head_ = 0, tail_ = 0;
  int64_t frame_ = 0;
  float env_ = 1;
  float box_[2][kRamp] = {};
  double box_sum_[2] = {kRamp, kRamp};
  int silent_frames_ = 0;  // frames of +0 just taken in, up to kRing
  bool resting_ = false;   // at rest with a ring of +0, until a frame is not +0
};

}  // namespace rn::synth
