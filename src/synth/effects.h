// Channel and master effects: chorus, compressor, stereo delay, reverb and the lookahead limiter.
#pragma once

#include <cstdint>
#include <memory>

#include "synth/dsp.h"

namespace rn::synth {

// Stereo chorus/flanger: two modulated delay lines a quarter period apart, with feedback.
class Chorus {
 public:
  static constexpr int kSize = 2048;  // 46 ms per side
  void Clear();
  // mix, rate, depth, feedback as patch bytes (floats, modulated by controllers).
  void Process(float* left, float* right, int n, float mix, float rate, float depth,
               float feedback);

 private:
  float line_[2][kSize] = {};
  int write_ = 0;
  float phase_ = 0;
  float delay_[2] = {0, 0};  // samples, reached at the end of the last block
  float mix_ = 0;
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

// Stereo delay with separate times, damped feedback and ping-pong cross-feed.
class StereoDelay {
 public:
  static constexpr int kSize = 32768;  // 743 ms
  StereoDelay();
  void Configure(const uint8_t* globals);
  void Clear();
  // Adds the echoes of in (a stereo send) to out and to reverb_in (mono).
  void Process(const float* in_left, const float* in_right, float* out_left, float* out_right,
               float* reverb_in, int n);
  bool enabled() const { return level_ > 0; }

 private:
  std::unique_ptr<float[]> line_[2];
  int write_ = 0;
  int time_[2] = {1, 1};
  float feedback_ = 0, damp_ = 1, pingpong_ = 0, level_ = 0, to_reverb_ = 0;
  float lp_[2] = {0, 0};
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
  Reverb();
  void Configure(const uint8_t* globals);
  void Clear();
  // Adds the reverb of the mono input to out.
  void Process(const float* in, float* out_left, float* out_right, int n);
  bool enabled() const { return level_ > 0; }

 private:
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
};

// Lookahead peak limiter: the gain reaches its target before the peak leaves the delay line, so
// the output never exceeds the ceiling.
class Limiter {
 public:
  static constexpr int kLookahead = 64;          // 1.45 ms
  static constexpr float kCeiling = 0.9660509f;  // -0.3 dBFS
  void Clear();
  // In place on interleaved stereo; output is delayed by kLookahead frames.
  void Process(float* interleaved, int n);

 private:
  static constexpr int kRing = 128;
  float delay_[kRing * 2] = {};
  int pos_ = 0;  // frames processed, modulo kRing
  // Monotonic queue of (frame, gain) holding the minimum required gain over the lookahead.
  float queue_gain_[kRing] = {};
  int64_t queue_frame_[kRing] = {};
  int head_ = 0, tail_ = 0;
  int64_t frame_ = 0;
  float env_ = 1;
  float box_[kRing] = {};
  double box_sum_ = kLookahead;
};

}  // namespace rn::synth
