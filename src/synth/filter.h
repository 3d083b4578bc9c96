// The voice's filters: a state-variable filter in trapezoidal form (low, band, high pass, notch)
// and a four-pole ladder, run a block at a time, two independent filters side by side.
#pragma once

#include "synth/dsp.h"

namespace rn::synth {

// Filter coefficient g = tan(pi f / fs) by cutoff step, tabulated once: the voice needs two per
// block and tan is too slow for that.
class CutoffTable {
 public:
  static constexpr float kLow = -32.0f, kHigh = 176.0f, kResolution = 4.0f;
  static constexpr int kSize = static_cast<int>((kHigh - kLow) * kResolution) + 2;
  CutoffTable();
  float G(float steps) const {
    const float x = (Clamp(steps, kLow, kHigh - 0.01f) - kLow) * kResolution;
    const int i = static_cast<int>(x);
    const float f = x - static_cast<float>(i);
    return g_[i] + (g_[i + 1] - g_[i]) * f;
  }

 private:
  float g_[kSize];
};

const CutoffTable& Cutoffs();

// What a filter keeps from block to block.
struct FilterState {
  float ic1 = 0, ic2 = 0;
  float s[4] = {};             // ladder stages
  float coef[3] = {};          // coefficients reached at the end of the last block
  float res_byte = -1, k = 0;  // the resonance setting and the feedback k worked out from it
};

// One filter over one buffer for this block, set up but not yet run.
struct FilterJob {
  float* buf = nullptr;  // kBlockFrames floats: frames from n on may be read and written back
  FilterState* state = nullptr;
  int type = 0;                 // 1..4 state-variable responses, 5 ladder
  float drive = 0, makeup = 1;  // drive 0: no input clipper
  float k = 0, to[3] = {};
};

// Sets a job up for this block: type 1..5, cutoff in steps, resonance and drive as patch values.
// The first block of a note starts its coefficient ramp where it ends.
void PrepareFilterJob(FilterJob& job, float* buf, FilterState& state, int type, float cutoff_steps,
                      float resonance, float drive, bool first_block);

// Runs the jobs in pairs, in any order: they must be independent of each other.
void RunFilterJobs(const FilterJob* const* jobs, int count, int n);

}  // namespace rn::synth
