// Exponential ADSR envelope with sample-accurate gates: the amplifier and modulation envelopes of a
// voice, and the singer's.
#pragma once

#include <cstdint>

#include "synth/dsp.h"
#include "synth/params.h"

namespace rn::synth {

// Exponential ADSR: curved attack towards an overshooting target, decay and release as one-pole
// moves, the release aiming below zero so that it really ends.
class Envelope {
 public:
  enum Stage : uint8_t { kIdle, kAttack, kDecay, kRelease };

  void Trigger(const float* bytes);  // five bytes: attack, decay, sustain, release, curve
  void Release(const float* bytes);
  float Next() {
    switch (stage_) {
      case kAttack:
        level_ += (attack_target_ - level_) * attack_coef_;
        if (level_ >= 1.0f) {
          level_ = 1.0f;
          stage_ = kDecay;
        }
        break;
      case kDecay:
        level_ += (sustain_ - level_) * decay_coef_;
        break;
      case kRelease:
        level_ += (-0.01f - level_) * release_coef_;
        if (level_ <= 0.0f) {
          level_ = 0.0f;
          stage_ = kIdle;
        }
        break;
      case kIdle:
        break;
    }
    return level_;
  }
  // The next n levels into out, one tight loop per stage.
  void Render(float* out, int n);
  void Advance(int frames) {
    float scratch[kBlockFrames];
    while (frames > 0) {
      const int step = frames < kBlockFrames ? frames : kBlockFrames;
      // A full block on a straight line only needs its end.
      if (step != kBlockFrames || stage_ == kIdle || !LineToBlockEnd()) Render(scratch, step);
      frames -= step;
    }
  }
  float level() const { return level_; }
  Stage stage() const { return stage_; }
  void Reset() {
    level_ = 0;
    stage_ = kIdle;
  }

 private:
  // A full block whose stage cannot end inside it moves on a straight line to the exact
  // one-pole value at its end; if so, sets the level there and returns true.
  bool LineToBlockEnd();

  Stage stage_ = kIdle;
  float level_ = 0;
  float attack_coef_ = 1, attack_target_ = 1, decay_coef_ = 1, sustain_ = 1, release_coef_ = 1;
  float attack_power_ = 0, decay_power_ = 0, release_power_ = 0;  // (1 - coef)^block
};

}  // namespace rn::synth
