// The voice's distortion stage: soft clip, hard clip, wave folding, bit crushing or sample-rate
// reduction, then a tone control, blended with the dry signal. The first four run at four times
// the sample rate with antiderivative antialiasing, so driving them hard adds harmonics, not
// aliases; sample-rate reduction aliases on purpose and runs at the sample rate.
#pragma once

#include "synth/dsp.h"

namespace rn::synth {

struct DistParams {
  float drive;       // clip and fold: input gain; crush: levels
  float tone_coef;   // one-pole low pass after the stage
  float mix_step;    // wet share moves by this per sample
  int hold;          // rate reduction: samples each value is held
  bool tone_open;
};

// What the stage keeps from block to block.
struct DistState {
  static constexpr int kTaps = 97;    // the interpolation and decimation filter, at 4x
  static constexpr int kFactor = 4;
  static constexpr int kLatency = (kTaps - 1) / kFactor;  // frames the wet signal lags by
  static constexpr int kUpHistory = (kTaps + kFactor - 1) / kFactor;

  float mix = 0, tone = 0, hold_value = 0;
  int hold_count = 0;
  float up[kUpHistory] = {};      // the last input frames, newest last
  float down[kTaps] = {};         // the last samples at 4x, newest last
  float dry[kLatency] = {};       // the dry signal, delayed to meet the wet one
  float adaa_x = 0, adaa_f = 0;   // the curve's last input and antiderivative
  void Clear() { *this = DistState{}; }
};

// type 1..5 (see kDistType); in place.
void Distort(int type, float* buf, int n, const DistParams& d, DistState& s);

// A one-pole DC blocker (about 8 Hz) for the stages that can make DC.
struct DcBlocker {
  float x1 = 0, y1 = 0;
  void Process(float* buf, int n) {
    constexpr float kPole = 1.0f - kTwoPi * 8.0f / kSampleRateF;
    float x = x1, y = y1;
    for (int i = 0; i < n; ++i) {
      const float in = buf[i];
      y = in - x + kPole * y;
      x = in;
      buf[i] = y;
    }
    x1 = x;
    y1 = y;
  }
};

}  // namespace rn::synth
