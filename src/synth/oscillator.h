// Band-limited oscillator kernels: saw and pulse with minimum-phase BLEP edges, triangle with
// polynomial ramp corrections, sine, noise; with or without phase modulation.
#pragma once

#include "synth/blep.h"
#include "synth/dsp.h"

namespace rn::synth {

inline constexpr int kWaveSaw = 0, kWavePulse = 1, kWaveTriangle = 2, kWaveSine = 3, kWaveNoise = 4;

// What one oscillator copy reads: phase modulation depth in cycles, pulse width, the modulator
// (null: feedback from the mean of its own last two samples, which keeps deep feedback tonal
// instead of letting it break into noise) and the noise source.
struct OscInput {
  float pm;
  float width;
  const float* modulator;
  Noise* noise;
  float noise_coef = 1.0f;  // noise colour: one-pole low pass coefficient, 1 = white
  float noise_gain = 1.0f;  // keeps coloured noise at the level of white
};

// What one oscillator copy keeps from block to block.
struct CopyState {
  float phase, prev_q, last;
  BlepBuffer* edges;
  float before_last = 0;  // the sample before `last`, for averaged feedback
};

// Whether a copy of this wave with this input goes sample by sample (phase modulation, noise):
// then RenderOscCopy adds `gain` flat; otherwise it ramps from gain by gain_step per sample.
inline bool PerSampleCopy(int wave, const OscInput& in) { return in.pm > 0 || wave == kWaveNoise; }

// Adds one copy of one oscillator over a block into out.
void RenderOscCopy(int wave, CopyState& st, const OscInput& in, float inc, float gain,
                   float gain_step, float* out, int n);

// Sub-octave square of oscillator 1, band-limited like the pulse, level ramped to `target`.
void RenderSubOctave(float* phase, float* level, BlepBuffer* blep, float dt, float target,
                     float* mix, int n);

}  // namespace rn::synth
