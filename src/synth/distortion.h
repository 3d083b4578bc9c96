// The voice's distortion stage: soft clip, hard clip, wave folding, bit crushing or sample-rate
// reduction, then a tone control, blended with the dry signal.
#pragma once

namespace rn::synth {

struct DistParams {
  float drive, steps, tone_coef, mix_step;
  int hold;
  bool tone_open;
};
struct DistState {
  float mix, tone, hold_value;
  int hold_count;
};

// type 1..5 (see kDistType); in place.
void Distort(int type, float* buf, int n, const DistParams& d, DistState& s);

}  // namespace rn::synth
