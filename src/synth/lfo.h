// Low-frequency oscillator of a voice, a channel or the singer.
#pragma once

#include <cmath>

#include "synth/dsp.h"

namespace rn::synth {

// Low-frequency oscillator: sine, triangle, saw, square or sample-and-hold, values in [-1, 1].
struct Lfo {
  float phase = 0;
  float held = 0;
  float Value(int wave) const;
  void Advance(float increment, Noise* noise) {
    phase += increment;
    if (phase >= 1.0f) {
      phase -= std::floor(phase);
      held = noise->Next();
    }
  }
};

}  // namespace rn::synth
