// Exponential ADSR envelope.
#include "synth/envelope.h"

#include <cmath>

namespace rn::synth {
namespace {

float EnvCoef(float seconds) {
  return OnePoleCoef(seconds);
}

// What is left of a one-pole's distance to its target after a whole block.
float BlockPower(float coef) {
  return std::pow(1.0f - coef, static_cast<float>(kBlockFrames));
}

}  // namespace

// Once per note: built for size, the render loop for speed.
[[gnu::cold]] void Envelope::Trigger(const float* b) {
  const float attack = EnvSeconds(b[p::kEnvAttack]);
  // The curve sets how far above 1 the attack aims: far above is nearly a straight line, just
  // above is the fast-then-slow shape of an analog charge.
  const float overshoot = AttackOvershoot(b[p::kEnvCurve]);
  attack_target_ = 1.0f + overshoot;
  const float tau = attack / std::log(attack_target_ / overshoot);
  attack_coef_ = EnvCoef(tau);
  decay_coef_ = EnvCoef(EnvSeconds(b[p::kEnvDecay]) / 6.9f);
  sustain_ = Unit(b[p::kEnvSustain]);
  release_coef_ = EnvCoef(EnvSeconds(b[p::kEnvRelease]) / 4.6f);
  attack_power_ = BlockPower(attack_coef_);
  decay_power_ = BlockPower(decay_coef_);
  release_power_ = BlockPower(release_coef_);
  // Retriggering starts from the current level, so a held level never jumps.
  stage_ = kAttack;
}

// Once a note: built for size.
[[gnu::cold]] void Envelope::Release(const float* b) {
  if (stage_ == kIdle) return;
  release_coef_ = EnvCoef(EnvSeconds(b[p::kEnvRelease]) / 4.6f);
  release_power_ = BlockPower(release_coef_);
  stage_ = kRelease;
}

bool Envelope::LineToBlockEnd() {
  float target = 0, power = 0;
  switch (stage_) {
    case kAttack:
      target = attack_target_;
      power = attack_power_;
      break;
    case kDecay:
      target = sustain_;
      power = decay_power_;
      break;
    default:
      target = -0.01f;
      power = release_power_;
      break;
  }
  const float end = target + (level_ - target) * power;
  if ((stage_ == kAttack && end < 1.0f) || stage_ == kDecay ||
      (stage_ == kRelease && end > 0.0f)) {
    level_ = end;
    return true;
  }
  return false;
}

void Envelope::Render(float* out, int n) {
  // A full block whose stage cannot end inside it is drawn as a straight line to the exact
  // one-pole value at its end: 1.45 ms segments are inaudible, and the loop then carries no
  // sample-to-sample dependency. Blocks where a stage may end go sample by sample.
  if (n == kBlockFrames && stage_ != kIdle) {
    const float start = level_;
    if (LineToBlockEnd()) {
      const BlockRamp line{start, (level_ - start) * (1.0f / kBlockFrames)};
      for (int i = 0; i < kBlockFrames; ++i) out[i] = line.At(i);
      return;
    }
  }
  int i = 0;
  while (i < n) {
    switch (stage_) {
      case kAttack:
        while (i < n) {
          level_ += (attack_target_ - level_) * attack_coef_;
          if (level_ >= 1.0f) {
            level_ = 1.0f;
            stage_ = kDecay;
            out[i++] = level_;
            break;
          }
          out[i++] = level_;
        }
        break;
      case kDecay: {
        float l = level_;
        const float s = sustain_, c = decay_coef_;
        for (; i < n; ++i) {
          l += (s - l) * c;
          out[i] = l;
        }
        level_ = l;
        break;
      }
      case kRelease:
        while (i < n) {
          level_ += (-0.01f - level_) * release_coef_;
          if (level_ <= 0.0f) {
            level_ = 0.0f;
            stage_ = kIdle;
            out[i++] = 0.0f;
            break;
          }
          out[i++] = level_;
        }
        break;
      case kIdle:
        for (; i < n; ++i) out[i] = 0.0f;
        break;
    }
  }
}

}  // namespace rn::synth
