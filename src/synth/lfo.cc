// Low-frequency oscillator waveforms.
#include "synth/lfo.h"

namespace rn::synth {

float Lfo::Value(int wave) const {
  switch (wave) {
    case 0:
      return SinCycles(phase);
    case 1:
      // Triangle: phase 0 gives -1, phase 0.5 gives 1, and phase 0.75 gives 3 - 3 = 0.
      return phase < 0.5f ? 4.0f * phase - 1.0f : 3.0f - 4.0f * phase;
    case 2:
      return 2.0f * phase - 1.0f;
    case 3:
      return phase < 0.5f ? 1.0f : -1.0f;
    default:
      // Any other wave returns the held value, which Advance redraws from the noise each time the
      // phase wraps.
      return held;
  }
}

}  // namespace rn::synth
