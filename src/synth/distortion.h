// The voice's distortion stage: soft clip, hard clip, wave folding, bit crushing or sample-rate
// reduction, then a tone control, blended with the dry signal. The first four run at four times
// the sample rate with antiderivative antialiasing, so driving them hard adds harmonics, not
// aliases; sample-rate reduction aliases on purpose and runs at the sample rate.
#pragma once

#include "synth/dsp.h"

namespace rn::synth {

struct DistParams {
  float drive;      // clip and fold: input gain; crush: levels
  float tone_coef;  // one-pole low pass after the stage
  float mix_step;   // wet share moves by this per sample
  int hold;         // rate reduction: samples each value is held
  bool tone_open;
};

// Oversampling: four times for the hard curves (hard clip, crush), whose partials fall off
// slowly; twice for the smooth ones (soft clip, fold). Both filters are 12 taps a side at their
// rate, so the wet signal lags by the same kDistLatency frames either way.
inline constexpr int kDistLatency = 12;
constexpr int DistTaps(int factor) {
  return 2 * kDistLatency * factor + 1;
}
constexpr int DistUpHistory(int factor) {
  return (DistTaps(factor) + factor - 1) / factor;
}
constexpr int DistDownSpan(int factor) {
  return (DistTaps(factor) + 7) / 8 * 8;
}

// What the stage keeps from block to block.
struct DistState {
  static constexpr int kLatency = kDistLatency;
  static constexpr int Taps(int factor) { return DistTaps(factor); }
  static constexpr int UpHistory(int factor) { return DistUpHistory(factor); }
  static constexpr int DownSpan(int factor) { return DistDownSpan(factor); }
  static constexpr int kUpHistory = DistUpHistory(4);
  static constexpr int kDownSpan = DistDownSpan(4);

  float mix = 0, tone = 0, hold_value = 0;
  int hold_count = 0;
  float up[kUpHistory] = {};     // the last input frames, newest last
  float down[kDownSpan] = {};    // the last oversampled samples, newest last
  float dry[kLatency] = {};      // the dry signal, delayed to meet the wet one
  float adaa_x = 0, adaa_f = 0;  // the curve's last input and antiderivative
  int factor = 0;                // the soft clip's oversampling, chosen at the note's start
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
