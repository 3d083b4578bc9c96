// The voice's distortion stage.
#include "synth/distortion.h"

#include <cmath>

#include "synth/dsp.h"

namespace rn::synth {
namespace {

// Soft clip, hard clip, wave folding, bit crushing or sample-rate reduction, then a one-pole
// tone control that tames the added harmonics, blended with the dry signal.
template <int kType>
void DistortAs(float* buf, int n, const DistParams& d, DistState& s) {
  for (int i = 0; i < n; ++i) {
    const float x = buf[i];
    float y;
    if constexpr (kType == 1) {
      y = SoftClip(d.drive * x);
    } else if constexpr (kType == 2) {
      y = Clamp(d.drive * x, -1.0f, 1.0f);
    } else if constexpr (kType == 3) {
      y = SinCycles(0.25f * d.drive * x);
    } else if constexpr (kType == 4) {
      y = std::nearbyint(x * d.steps) / d.steps;
    } else {
      if (s.hold_count <= 0) {
        s.hold_value = x;
        s.hold_count = d.hold;
      }
      --s.hold_count;
      y = s.hold_value;
    }
    const float v = (y - s.tone) * d.tone_coef;
    const float lp = v + s.tone;
    s.tone = lp + v;
    if (!d.tone_open) y = lp;
    s.mix += d.mix_step;
    buf[i] = x + s.mix * (y - x);
  }
}

}  // namespace

void Distort(int type, float* buf, int n, const DistParams& d, DistState& s) {
  switch (type) {
    case 1:
      DistortAs<1>(buf, n, d, s);
      break;
    case 2:
      DistortAs<2>(buf, n, d, s);
      break;
    case 3:
      DistortAs<3>(buf, n, d, s);
      break;
    case 4:
      DistortAs<4>(buf, n, d, s);
      break;
    default:
      DistortAs<5>(buf, n, d, s);
      break;
  }
}

}  // namespace rn::synth
