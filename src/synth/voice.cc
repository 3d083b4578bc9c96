// One sounding note of a patch: oscillators, filters, distortion, envelopes, LFOs and its
// modulation.
#include "synth/voice.h"

#include <algorithm>
#include <cmath>

namespace rn::synth {
namespace {

// Share of the mix that one voice at full level takes, leaving headroom for chords.
constexpr float kVoiceGain = 0.25f;
constexpr float kKillSeconds = 0.004f;

// Filter coefficient g = tan(pi f / fs) by cutoff step, tabulated once: the voice needs two per
// block and tan is too slow for that.
class CutoffTable {
 public:
  static constexpr float kLow = -32.0f, kHigh = 176.0f, kResolution = 4.0f;
  static constexpr int kSize = static_cast<int>((kHigh - kLow) * kResolution) + 2;
  CutoffTable() {
    for (int i = 0; i < kSize; ++i) {
      const double steps = kLow + i / kResolution;
      double hz = 20.0 * std::pow(2.0, steps * 9.96578 / 127.0);
      hz = std::min(hz, 0.46 * kSampleRate);
      g_[i] = static_cast<float>(std::tan(3.14159265358979 * hz / kSampleRate));
    }
  }
  float G(float steps) const {
    const float x = (Clamp(steps, kLow, kHigh - 0.01f) - kLow) * kResolution;
    const int i = static_cast<int>(x);
    const float f = x - static_cast<float>(i);
    return g_[i] + (g_[i + 1] - g_[i]) * f;
  }

 private:
  float g_[kSize];
};

const CutoffTable& Cutoffs() {
  static const CutoffTable table;
  return table;
}

float EnvCoef(float seconds) {
  return OnePoleCoef(seconds);
}

// What is left of a one-pole's distance to its target after a whole block.
float BlockPower(float coef) {
  return std::pow(1.0f - coef, static_cast<float>(kBlockFrames));
}

// Fraction of a square that a pulse of this byte leaves high.
float PulseWidth(float b) {
  return 0.5f - 0.47f * Unit(b);
}

// What one oscillator copy reads: phase modulation depth, pulse width, the modulator (null:
// feedback from its own last sample) and the noise source.
struct OscInput {
  float pm;
  float width;
  const float* modulator;
  Noise* noise;
};
struct CopyState {
  float phase, prev_q, last;
  BlepBuffer* edges;
};

// One copy of one oscillator over a block, one loop per waveform so that the inner loop does
// not branch on configuration.
template <int kWave>
void RenderCopy(CopyState& st, const OscInput& in, float inc, float gain, const BlepTable& steps,
                float* out, int n) {
  float ph = st.phase, qp = st.prev_q, last = st.last;
  BlepBuffer& edges = *st.edges;
  const float width = in.width;
  for (int i = 0; i < n; ++i) {
    float q = ph;
    if (in.pm > 0) {
      q += in.pm * (in.modulator ? in.modulator[i] : last);
      q -= std::floor(q);
    }
    float y;
    if constexpr (kWave == 0 || kWave == 1) {
      // Edges between the last sample and this one get a band-limited step each.
      const bool wrapped = qp - q > 0.5f;
      const float span = std::max(1e-6f, wrapped ? q - qp + 1.0f : q - qp);
      if constexpr (kWave == 0) {
        if (wrapped) edges.AddStep(steps, i, std::min(0.999f, q / span), -2.0f);
        y = 2.0f * q - 1.0f + edges.r[i];
      } else {
        if (wrapped) {
          edges.AddStep(steps, i, std::min(0.999f, q / span), 2.0f);
          if (q >= width) edges.AddStep(steps, i, std::min(0.999f, (q - width) / span), -2.0f);
        } else if (qp < width && q >= width) {
          edges.AddStep(steps, i, std::min(0.999f, (q - width) / span), -2.0f);
        }
        y = (q < width ? 1.0f : -1.0f) - (2.0f * width - 1.0f) + edges.r[i];
      }
    } else if constexpr (kWave == 2) {
      float q2 = q + 0.5f;
      if (q2 >= 1.0f) q2 -= 1.0f;
      y = 2.0f * std::fabs(2.0f * q - 1.0f) - 1.0f -
          4.0f * inc * (PolyBlamp(q, inc) - PolyBlamp(q2, inc));
    } else if constexpr (kWave == 3) {
      y = SinCycles(q);
    } else {
      y = in.noise->Next();
    }
    qp = q;
    last = y;
    out[i] += y * gain;
    ph += inc;
    if (ph >= 1.0f) ph -= 1.0f;
  }
  if constexpr (kWave == 0 || kWave == 1) edges.EndBlock(n);
  st.phase = ph;
  st.prev_q = qp;
  st.last = last;
}

// Saw or pulse without phase modulation: the edges of the whole block are found from the phase
// line, and the waveform itself is a loop without a sample-to-sample dependency.
template <int kWave>
void RenderCopyBlock(CopyState& st, float width, float inc, float gain, float gain_step,
                     const BlepTable& steps,
                     float* __restrict out, int n) {
  BlepBuffer& edges = *st.edges;
  const float ph = st.phase;
  const float qp = st.prev_q;
  // Between the last block's final sample and sample 0.
  const bool wrapped = qp > ph;
  float span = ph - qp + (wrapped ? 1.0f : 0.0f);
  if (span <= 0.0f) span = inc;
  if constexpr (kWave == 0) {
    if (wrapped) edges.AddStep(steps, 0, std::min(0.999f, ph / span), -2.0f);
  } else {
    if (wrapped) {
      edges.AddStep(steps, 0, std::min(0.999f, ph / span), 2.0f);
      if (ph >= width) edges.AddStep(steps, 0, std::min(0.999f, (ph - width) / span), -2.0f);
    } else if (qp < width && ph >= width) {
      edges.AddStep(steps, 0, std::min(0.999f, (ph - width) / span), -2.0f);
    }
  }
  // Within the block: the phase line ph + i * inc crosses each edge once.
  const float end = ph + inc * static_cast<float>(n - 1);
  const float inv_inc = 1.0f / inc;
  auto add_edges = [&](float first, float height) {
    for (float at = first; at <= end; at += 1.0f) {
      const float t = (at - ph) * inv_inc;
      int i = static_cast<int>(std::ceil(t));
      if (i < 1) i = 1;
      if (i > n - 1) break;
      edges.AddStep(steps, i, std::min(0.999f, static_cast<float>(i) - t), height);
    }
  };
  if constexpr (kWave == 0) {
    add_edges(1.0f, -2.0f);
  } else {
    add_edges(1.0f, 2.0f);
    add_edges(std::floor(ph - width) + 1.0f + width, -2.0f);
  }
  const float dc = 2.0f * width - 1.0f;
  const float* __restrict residual = edges.r;
  if (edges.extent > 0) {
    for (int i = 0; i < n; ++i) {
      const float x = ph + inc * static_cast<float>(i);
      const float qi = x - static_cast<float>(static_cast<int>(x));
      const float naive = kWave == 0 ? 2.0f * qi - 1.0f : (qi < width ? 1.0f : -1.0f) - dc;
      out[i] += (naive + residual[i]) * (gain + gain_step * static_cast<float>(i + 1));
    }
  } else {
    for (int i = 0; i < n; ++i) {
      const float x = ph + inc * static_cast<float>(i);
      const float qi = x - static_cast<float>(static_cast<int>(x));
      const float naive = kWave == 0 ? 2.0f * qi - 1.0f : (qi < width ? 1.0f : -1.0f) - dc;
      out[i] += naive * (gain + gain_step * static_cast<float>(i + 1));
    }
  }
  const float x_last = ph + inc * static_cast<float>(n - 1);
  const float q = x_last - static_cast<float>(static_cast<int>(x_last));
  const float y =
      (kWave == 0 ? 2.0f * q - 1.0f : (q < width ? 1.0f : -1.0f) - dc) + residual[n - 1];
  edges.EndBlock(n);
  const float next = ph + inc * static_cast<float>(n);
  st.phase = next - static_cast<float>(static_cast<int>(next));
  st.prev_q = q;
  st.last = y;
}

// Triangle without phase modulation: the naive wave from the phase line, and a two-point
// band-limited ramp correction on the samples on either side of each corner. Corners up to the
// next block's first sample are handled here, so the sample before a corner is never gone.
void RenderTriangleBlock(CopyState& st, float inc, float gain, float gain_step,
                         float* __restrict out, int n) {
  BlepBuffer& edges = *st.edges;
  const float ph = st.phase;
  const float end = ph + inc * static_cast<float>(n);
  const float inv_inc = 1.0f / inc;
  const float scale = 4.0f * inc * (1.0f / 3.0f);
  // Corners at whole cycles (slope turns down) and half cycles (slope turns up).
  for (float at = std::floor(ph * 2.0f) * 0.5f + 0.5f; at <= end; at += 0.5f) {
    const float t = (at - ph) * inv_inc;
    int i = static_cast<int>(std::ceil(t));
    if (i < 1) i = 1;
    if (i > n) break;
    const float d = static_cast<float>(i) - t;
    const bool whole = at - std::floor(at) < 0.25f;
    const float sign = whole ? -1.0f : 1.0f;
    edges.AddAt(i, sign * scale * (1.0f - d) * (1.0f - d) * (1.0f - d));
    edges.AddAt(i - 1, sign * scale * d * d * d);
  }
  const float* __restrict residual = edges.r;
  for (int i = 0; i < n; ++i) {
    const float x = ph + inc * static_cast<float>(i);
    const float q = x - static_cast<float>(static_cast<int>(x));
    out[i] += (2.0f * std::fabs(2.0f * q - 1.0f) - 1.0f + residual[i]) *
              (gain + gain_step * static_cast<float>(i + 1));
  }
  edges.EndBlock(n);
  const float x_last = ph + inc * static_cast<float>(n - 1);
  st.prev_q = x_last - static_cast<float>(static_cast<int>(x_last));
  st.last = 2.0f * std::fabs(2.0f * st.prev_q - 1.0f) - 1.0f;
  st.phase = end - static_cast<float>(static_cast<int>(end));
}

// Sine without phase modulation: phases straight from the phase line, a loop that vectorizes.
void RenderSineBlock(CopyState& st, float inc, float gain, float gain_step, float* __restrict out,
                     int n) {
  const float ph = st.phase;
  for (int i = 0; i < n; ++i)
    out[i] += (gain + gain_step * static_cast<float>(i + 1)) *
              SinCyclesBranchless(ph + inc * static_cast<float>(i));
  const float x_last = ph + inc * static_cast<float>(n - 1);
  st.prev_q = x_last - static_cast<float>(static_cast<int>(x_last));
  st.last = SinCyclesBranchless(x_last);
  const float next = ph + inc * static_cast<float>(n);
  st.phase = next - static_cast<float>(static_cast<int>(next));
}

// One filter's recursion over a block, one sample per Step. State-variable filter in the
// trapezoidal form (stable under fast modulation and at any Q), written in its equivalent
// state-space form to keep the chain from sample to sample short; or the ladder: four TPT
// one-poles in a loop solved without delay, with a soft clip on the loop input that keeps the
// sound warm and the loop bounded at any resonance. Coefficients move linearly from the last
// block's to this block's. The type branch is the same for every sample, so it costs next to
// nothing in a loop bounded by the recursion's latency.
struct FilterLane {
  float* buf;
  int type;
  float k;
  // State-variable filter: start coefficients, their steps, and the two integrator states.
  float a1, a2, a3, d1, d2, d3, ic1, ic2;
  // Ladder: running coefficients, their steps, the four stage states and the level makeup.
  float cg, ci, cf, dg, di, df, s0, s1, s2, s3, comp;

  FilterLane(float* b, int t, float kk, const float* from, const float* to, float inv_n,
             const float* ic, const float* s)
      : buf(b), type(t), k(kk) {
    a1 = from[0];
    a2 = from[1];
    a3 = from[2];
    d1 = (to[0] - a1) * inv_n;
    d2 = (to[1] - a2) * inv_n;
    d3 = (to[2] - a3) * inv_n;
    ic1 = ic[0];
    ic2 = ic[1];
    cg = a1;
    ci = a2;
    cf = a3;
    dg = d1;
    di = d2;
    df = d3;
    s0 = s[0];
    s1 = s[1];
    s2 = s[2];
    s3 = s[3];
    comp = 1.0f + 0.6f * k;
  }

  // Coefficients that did not move since the last block stay put for the whole block (each
  // ramp step adds zero), so everything derived from them is worked out once.
  bool Fixed() const { return d1 == 0.0f && d2 == 0.0f && d3 == 0.0f; }

  template <bool kFixed>
  [[gnu::always_inline]] void Step(int i) {
    if (type == 5) {
      float h, G2, G3, in_gain, fb_gain;
      if constexpr (kFixed) {
        h = lh;
        G2 = lG2;
        G3 = lG3;
        in_gain = lin;
        fb_gain = lfb;
      } else {
        cg += dg;
        ci += di;
        cf += df;
        h = 1.0f - cg;
        G2 = cg * cg;
        const float kcf = k * cf;
        G3 = G2 * cg;
        in_gain = 1.0f - kcf * G2 * G2;
        fb_gain = kcf * ci;
      }
      const float x = buf[i];
      // Each stage is one multiply and one add on the path (y = G x + (1 - G) s), and the
      // feedback sum takes the last stage's state last.
      const float partial = G3 * s0 + G2 * s1 + cg * s2;
      const float u = PolySat(x * in_gain - fb_gain * (partial + s3));
      float y = cg * u + h * s0;
      s0 = y + (y - s0);
      y = cg * y + h * s1;
      s1 = y + (y - s1);
      y = cg * y + h * s2;
      s2 = y + (y - s2);
      y = cg * y + h * s3;
      s3 = y + (y - s3);
      buf[i] = y * comp;
      return;
    }
    float c1, c2, c3, e1, e2, e3, e4, e5;
    if constexpr (kFixed) {
      c1 = a1;
      c2 = a2;
      c3 = a3;
      e1 = le1;
      e2 = le2;
      e3 = le3;
      e4 = le4;
      e5 = le5;
    } else {
      const float step = static_cast<float>(i + 1);
      c1 = a1 + d1 * step;
      c2 = a2 + d2 * step;
      c3 = a3 + d3 * step;
      e1 = 2.0f * c1 - 1.0f;
      e2 = 2.0f * c2;
      e3 = 1.0f - c3;
      e4 = 1.0f - 2.0f * c3;
      e5 = 2.0f * c3;
    }
    const float x = buf[i];
    // Only the response this type needs, from the states before the update.
    switch (type) {
      case 1:
        buf[i] = c2 * ic1 + e3 * ic2 + c3 * x;
        break;
      case 2:
        buf[i] = (c1 * ic1 - c2 * ic2 + c2 * x) * k;  // unity gain at the centre whatever the Q
        break;
      case 3:
        buf[i] = x - k * (c1 * ic1 - c2 * ic2 + c2 * x) - (c2 * ic1 + e3 * ic2 + c3 * x);
        break;
      default:
        buf[i] = x - k * (c1 * ic1 - c2 * ic2 + c2 * x);
        break;
    }
    const float n1 = e1 * ic1 + e2 * (x - ic2);
    const float n2 = e2 * ic1 + (e4 * ic2 + e5 * x);
    ic1 = n1;
    ic2 = n2;
  }

  // Derived constants for Step<true>.
  void Fix() {
    lh = 1.0f - cg;
    lG2 = cg * cg;
    const float kcf = k * cf;
    lG3 = lG2 * cg;
    lin = 1.0f - kcf * lG2 * lG2;
    lfb = kcf * ci;
    le1 = 2.0f * a1 - 1.0f;
    le2 = 2.0f * a2;
    le3 = 1.0f - a3;
    le4 = 1.0f - 2.0f * a3;
    le5 = 2.0f * a3;
  }
  float lh = 0, lG2 = 0, lG3 = 0, lin = 0, lfb = 0;
  float le1 = 0, le2 = 0, le3 = 0, le4 = 0, le5 = 0;
};

template <bool kFixed>
void RunLane(FilterLane& a, int n) {
  for (int i = 0; i < n; ++i) a.template Step<kFixed>(i);
}

template <bool kFixedA, bool kFixedB>
void RunLanes(FilterLane& a, FilterLane& b, int n) {
  for (int i = 0; i < n; ++i) {
    a.template Step<kFixedA>(i);
    b.template Step<kFixedB>(i);
  }
}

struct DistParams {
  float drive, steps, tone_coef, mix_step;
  int hold;
  bool tone_open;
};
struct DistState {
  float mix, tone, hold_value;
  int hold_count;
};

// Soft clip, hard clip, wave folding, bit crushing or sample-rate reduction, then a one-pole
// tone control that tames the added harmonics, blended with the dry signal.
template <int kType>
void Distort(float* buf, int n, const DistParams& d, DistState& s) {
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

// ---- Envelope ----

// Once per note: built for size, the render loop for speed.
[[gnu::cold]] void Envelope::Trigger(const float* b) {
  const float attack = EnvSeconds(b[p::kEnvAttack]);
  // The curve sets how far above 1 the attack aims: far above is nearly a straight line, just
  // above is the fast-then-slow shape of an analog charge.
  const float overshoot = 0.02f + 3.0f * (1.0f - Unit(b[p::kEnvCurve]));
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

void Envelope::Release(const float* b) {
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
      const float step = (level_ - start) * (1.0f / kBlockFrames);
      for (int i = 0; i < kBlockFrames; ++i) out[i] = start + step * static_cast<float>(i + 1);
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

float Lfo::Value(int wave) const {
  switch (wave) {
    case 0:
      return SinCycles(phase);
    case 1:
      return phase < 0.5f ? 4.0f * phase - 1.0f : 3.0f - 4.0f * phase;
    case 2:
      return 2.0f * phase - 1.0f;
    case 3:
      return phase < 0.5f ? 1.0f : -1.0f;
    default:
      return held;
  }
}

// ---- Voice ----

// Once per note: built for size, the render loop for speed.
[[gnu::cold]] void Voice::Start(const NoteStart& s) {
  patch_ = s.patch;
  for (int i = 0; i < kPatchParams; ++i) base_[i] = patch_[i];
  mod_count_ = patch_[kPatchParams];
  mods_ = patch_ + kPatchParams + 1;
  std::copy(base_, base_ + kPatchParams, eff_);
  // An LFO that nothing listens to is not computed.
  lfo_used_[0] = base_[p::kLfo1 + p::kLfoDepth] > 0;
  lfo_used_[1] = base_[p::kLfo2 + p::kLfoDepth] != 64;
  for (int i = 0; i < mod_count_; ++i) {
    const uint8_t* m = mods_ + 3 * i;
    if (m[0] == kSrcLfo1 || m[2] == p::kLfo1 + p::kLfoDepth) lfo_used_[0] = true;
    if (m[0] == kSrcLfo2 || m[2] == p::kLfo2 + p::kLfoDepth) lfo_used_[1] = true;
  }
  channel_ = s.channel;
  note_ = s.note;
  velocity_ = static_cast<float>(s.velocity) * (1.0f / 127.0f);
  order_ = s.order;
  noise_.Seed(s.seed);
  random_ = noise_.Next();
  drift_ = noise_.Next() * 0.15f * Unit(base_[p::kDrift]);
  target_pitch_ = static_cast<float>(note_);
  glide_seconds_ = GlideSeconds(base_[p::kGlideTime]);
  pitch_ = (s.glide_from >= 0 && glide_seconds_ > 0) ? s.glide_from : target_pitch_;

  const bool free_phase = base_[p::kPhaseMode] >= 64;
  for (Osc& o : osc_) {
    for (float& ph : o.phase) ph = free_phase ? 0.5f * (noise_.Next() + 1.0f) : 0.0f;
    for (int c = 0; c < 3; ++c) {
      o.prev_q[c] = o.phase[c];
      o.blep[c].Clear();
    }
    o.level = 0;
    o.last = 0;
  }
  sub_phase_ = 0;
  sub_level_ = 0;
  sub_blep_.Clear();
  for (Svf& f : filter_) f = Svf{};
  for (Lfo& l : lfo_) {
    l.phase = 0;
    l.held = noise_.Next();
  }
  lfo_time_ = 0;
  tone_state_ = 0;
  hold_value_ = 0;
  hold_count_ = 0;

  // Key pan spread places low notes left and high notes right around the channel's own pan.
  const float spread = Unit(base_[p::kKeyPanSpread]) * Clamp((note_ - 60) / 48.0f, -1.0f, 1.0f);
  const float pan = Clamp(0.5f + 0.5f * spread, 0.0f, 1.0f);
  pan_left_ = std::min(1.0f, 2.0f * (1.0f - pan));
  pan_right_ = std::min(1.0f, 2.0f * pan);

  env1_.Reset();
  env2_.Reset();
  env1_.Trigger(base_ + p::kEnv1);
  env2_.Trigger(base_ + p::kEnv2);
  active_ = true;
  released_ = false;
  killing_ = false;
  kill_gain_ = 1;
  first_block_ = true;
  amp_gain_ = 0;
}

void Voice::Legato(int note, int velocity, uint64_t order) {
  note_ = note;
  target_pitch_ = static_cast<float>(note);
  if (glide_seconds_ <= 0) pitch_ = target_pitch_;
  velocity_ = static_cast<float>(velocity) * (1.0f / 127.0f);
  order_ = order;
  if (released_) {
    env1_.Trigger(base_ + p::kEnv1);
    env2_.Trigger(base_ + p::kEnv2);
  }
  released_ = false;
}

void Voice::Release() {
  if (!active_ || released_) return;
  released_ = true;
  env1_.Release(eff_ + p::kEnv1);
  env2_.Release(eff_ + p::kEnv2);
}

void Voice::Kill() {
  if (!active_) return;
  killing_ = true;
  released_ = true;
}

void Voice::ComputeEffective() {
  if (mod_count_ == 0) return;  // eff_ holds the patch bytes since Start
  std::copy(base_, base_ + kPatchParams, eff_);
  const uint8_t* m = mods_;
  for (int i = 0; i < mod_count_; ++i, m += 3) {
    const int src = m[0];
    const int dest = m[2];
    if (src >= kSrcCount || dest >= kPatchParams || src == kSrcNone) continue;
    eff_[dest] += Bipolar(m[1]) * source_[src] * 127.0f;
  }
}

bool Voice::Render(const ChannelContext& channel, float* left, float* right, int n) {
  if (!active_) return false;
  Begin(channel, work_, n);
  for (int j = 0; j < work_.job_count; ++j) RunFilters(work_.jobs[j], nullptr, n);
  return Finish(work_, left, right, n);
}

void Voice::RenderMany(Voice* const* voices, const ChannelContext* const* channels,
                       float* const* left, float* const* right, int count, int n) {
  for (int v = 0; v < count; ++v) voices[v]->Begin(*channels[v], voices[v]->work_, n);
  // A voice's second job may filter its first one's output, so the first jobs all run before
  // any second one; across voices the jobs are independent.
  const FilterJob* jobs[2 * 64];
  for (int stage = 0; stage < 2; ++stage) {
    int jc = 0;
    for (int v = 0; v < count; ++v) {
      const Work& w = voices[v]->work_;
      if (w.job_count > stage) {
        jobs[jc++] = &w.jobs[stage];
        if (jc == 2 * 64) {
          RunFilterJobs(jobs, jc, n);
          jc = 0;
        }
      }
    }
    RunFilterJobs(jobs, jc, n);
  }
  for (int v = 0; v < count; ++v) voices[v]->Finish(voices[v]->work_, left[v], right[v], n);
}

void Voice::RunFilterJobs(const FilterJob* const* jobs, int count, int n) {
  int j = 0;
  for (; j + 1 < count; j += 2) RunFilters(*jobs[j], jobs[j + 1], n);
  if (j < count) RunFilters(*jobs[j], nullptr, n);
}

void Voice::Begin(const ChannelContext& channel, Work& w, int n) {
  const float dt = static_cast<float>(n) / kSampleRateF;

  // Control sources at the start of the block.
  source_[kSrcVelocity] = velocity_;
  source_[kSrcNote] = (static_cast<float>(note_) - 60.0f) * (1.0f / 64.0f);
  source_[kSrcEnv1] = env1_.level();
  source_[kSrcEnv2] = env2_.level();
  for (int i = 0; i < 2; ++i) {
    if (!lfo_used_[i]) {
      source_[kSrcLfo1 + i] = 0.0f;
      continue;
    }
    const int base = i == 0 ? p::kLfo1 : p::kLfo2;
    const int wave = static_cast<int>(std::min(4.0f, base_[base + p::kLfoWave]));
    float v = base_[base + p::kLfoMode] >= 64 ? channel.free_lfo[i] : lfo_[i].Value(wave);
    // The delay fades the LFO in, so vibrato grows on a held note instead of starting at once.
    const float delay = base_[base + p::kLfoDelay] > 0 ? EnvSeconds(base_[base + p::kLfoDelay]) : 0;
    if (lfo_time_ < delay) v *= lfo_time_ / delay;
    source_[kSrcLfo1 + i] = v;
  }
  for (int c = 0; c < kControllers; ++c)
    source_[kSrcController1 + c] = channel.controllers[c] * (1.0f / 127.0f);
  source_[kSrcRandom] = random_;
  source_[kSrcGate] = released_ ? 0.0f : 1.0f;
  ComputeEffective();

  // Per-voice LFOs advance at their own (modulatable) rates.
  for (int i = 0; i < 2; ++i) {
    if (!lfo_used_[i]) continue;
    const int base = i == 0 ? p::kLfo1 : p::kLfo2;
    lfo_[i].Advance(LfoHz(eff_[base + p::kLfoRate]) * dt, &noise_);
  }
  lfo_time_ += dt;

  GlideStep(&pitch_, target_pitch_, glide_seconds_, dt);

  const float env2_start = env2_.level();
  env2_.Advance(n);
  const float env2 = 0.5f * (env2_start + env2_.level());
  const float vib_depth = LevelGain(eff_[p::kLfo1 + p::kLfoDepth]) * 2.0f;  // semitones
  const float pitch =
      pitch_ + drift_ + source_[kSrcLfo1] * vib_depth + Bipolar(eff_[p::kEnv2Pitch]) * 32.0f * env2;
  float pitches[3];
  for (int k = 0; k < 3; ++k) {
    const float* o = eff_ + k * p::kOscStride;
    pitches[k] = pitch + (std::floor(o[p::kOscTranspose] + 0.5f) - 64.0f) +
                 (o[p::kOscDetune] - 64.0f) * 0.01f;
  }

  float* mix = w.mix;
  RenderOscillators(mix, n, pitches);

  // Filters: cutoff in steps, moved by key, envelope 2, LFO 2, velocity and the brightness
  // controller.
  const float shared_cutoff = Bipolar(eff_[p::kLfo2 + p::kLfoDepth]) * 64.0f * source_[kSrcLfo2] +
                              Bipolar(eff_[p::kVelocityCutoff]) * 64.0f * velocity_ +
                              (channel.controllers[cc::kBrightness] - 64.0f);
  float cutoff[2];
  for (int f = 0; f < 2; ++f) {
    const float* fb = eff_ + p::kFilterType + f * p::kFilterStride;
    cutoff[f] = fb[1] +
                Unit(fb[4]) * (static_cast<float>(note_) - 60.0f) * kCutoffStepsPerSemitone +
                (fb[3] - 64.0f) * 2.0f * env2_.level() + shared_cutoff;
  }
  w.job_count = 0;
  w.parallel = eff_[p::kFilterRouting] >= 64;
  if (!w.parallel) {
    PrepareFilter(0, mix, cutoff[0], w);
    PrepareFilter(1, mix, cutoff[1], w);
  } else {
    std::copy(mix, mix + n, w.second);
    PrepareFilter(0, mix, cutoff[0], w);
    PrepareFilter(1, w.second, cutoff[1], w);
  }
}

bool Voice::Finish(Work& w, float* left, float* right, int n) {
  float* mix = w.mix;
  if (w.parallel) {
    const float* second = w.second;
    const float b = Unit(eff_[p::kFilterBalance]);
    const float a0 = std::min(1.0f, 2.0f * (1.0f - b)), a1 = std::min(1.0f, 2.0f * b);
    for (int i = 0; i < n; ++i) mix[i] = a0 * mix[i] + a1 * second[i];
  }

  // Distortion.
  const int dist = static_cast<int>(Clamp(base_[p::kDistType], 0.0f, 5.0f) + 0.5f);
  if (dist != 0) {
    const float du = Unit(eff_[p::kDistDrive]);
    DistParams dp;
    dp.drive = FastExp2(du * 6.0f);
    dp.steps = FastExp2(16.0f - du * 14.0f);
    dp.hold = 1 + static_cast<int>(du * 63.0f);
    dp.tone_open = eff_[p::kDistTone] >= 127;
    const float tone = Cutoffs().G(eff_[p::kDistTone]);
    dp.tone_coef = tone / (1.0f + tone);
    const float target_mix = Unit(eff_[p::kDistMix]);
    if (first_block_) dist_mix_ = target_mix;
    dp.mix_step = (target_mix - dist_mix_) / static_cast<float>(n);
    DistState ds{dist_mix_, tone_state_, hold_value_, hold_count_};
    switch (dist) {
      case 1:
        Distort<1>(mix, n, dp, ds);
        break;
      case 2:
        Distort<2>(mix, n, dp, ds);
        break;
      case 3:
        Distort<3>(mix, n, dp, ds);
        break;
      case 4:
        Distort<4>(mix, n, dp, ds);
        break;
      default:
        Distort<5>(mix, n, dp, ds);
        break;
    }
    dist_mix_ = target_mix;
    tone_state_ = ds.tone;
    hold_value_ = ds.hold_value;
    hold_count_ = ds.hold_count;
  }

  // Amplifier: envelope 1 per sample, level ramped across the block so changes never step.
  const float vsens = Unit(eff_[p::kVelocityAmp]);
  const float target_gain =
      kVoiceGain * LevelGain(eff_[p::kVolume]) * (1.0f - vsens + vsens * velocity_ * velocity_);
  if (first_block_) amp_gain_ = target_gain;
  const float gain_step = (target_gain - amp_gain_) / static_cast<float>(n);
  float amp[kBlockFrames];
  env1_.Render(amp, n);
  if (killing_) {
    const float kill_step = 1.0f / (kKillSeconds * kSampleRateF);
    for (int i = 0; i < n; ++i) {
      kill_gain_ = std::max(0.0f, kill_gain_ - kill_step);
      amp[i] *= kill_gain_;
    }
  }
  const float gain = amp_gain_;
  const float pl = pan_left_, pr = pan_right_;
  for (int i = 0; i < n; ++i) {
    const float y = mix[i] * amp[i] * (gain + gain_step * static_cast<float>(i + 1));
    left[i] += y * pl;
    right[i] += y * pr;
  }
  amp_gain_ = target_gain;
  first_block_ = false;
  if (env1_.stage() == Envelope::kIdle || (killing_ && kill_gain_ <= 0.0f)) {
    active_ = false;
    return false;
  }
  return true;
}

void Voice::RenderOscillators(float* __restrict mix, int n, const float* pitches) {
  std::fill(mix, mix + n, 0.0f);
  // Output of the previous oscillator (the modulator of the next) and of this one; oscillator 1
  // has no modulator, so prev is first read after it has been written.
  float buf_a[kBlockFrames], buf_b[kBlockFrames];
  float* prev = buf_a;
  float* cur = buf_b;
  const float inv_n = 1.0f / static_cast<float>(n);

  for (int k = 0; k < 3; ++k) {
    Osc& o = osc_[k];
    const float* b = eff_ + k * p::kOscStride;
    const float target_level = LevelGain(b[p::kOscLevel]);
    // Oscillator 2 and 3 may be silent yet still modulate the next one.
    const bool audible = target_level > 0 || o.level > 0;
    const bool needed_as_modulator = k < 2 && (eff_[(k + 1) * p::kOscStride + p::kOscPm] > 0 ||
                                               eff_[(k + 1) * p::kOscStride + p::kOscRing] > 0);
    const bool sub = k == 0 && (b[p::kOscRing] > 0 || sub_level_ > 0);
    if (!audible && !needed_as_modulator && !sub) {
      std::fill(prev, prev + n, 0.0f);
      continue;
    }
    const int wave = static_cast<int>(Clamp(b[p::kOscWave], 0.0f, 4.0f) + 0.5f);
    const float dt = std::min(0.45f, NoteHz(pitches[k]) / kSampleRateF);
    const float pm_u = Unit(b[p::kOscPm]);
    const float pm = pm_u * pm_u * 2.0f;  // in cycles
    const float ring = k == 0 ? 0.0f : Unit(b[p::kOscRing]);
    const float width = PulseWidth(b[p::kOscWidth]);
    const float spread_u = Unit(b[p::kOscUnison]);
    const int copies = spread_u > 0 ? 3 : 1;
    float incs[3] = {dt, dt, dt};
    if (copies == 3) {
      const float ratio = FastExp2(spread_u * spread_u * 50.0f / 1200.0f);
      incs[1] = std::min(0.45f, dt * ratio);
      incs[2] = dt / ratio;
    }
    const float copy_gain = copies == 3 ? 0.57735f : 1.0f;

    // Level ramps from the last block's value so modulated levels never step.
    const float step = (target_level - o.level) * inv_n;
    const float level = o.level;
    // A lone copy without phase or ring modulation, whose output nothing else reads, goes
    // straight into the mix with its level ramp: the same sums without the pass through cur.
    const bool direct = copies == 1 && pm <= 0 && ring <= 0 && wave != 4 && !needed_as_modulator;
    float* const out = direct ? mix : cur;
    const float g = direct ? level : copy_gain, g_step = direct ? step : 0.0f;
    if (!direct) std::fill(cur, cur + n, 0.0f);
    const BlepTable& steps = BlepTable::Get();
    OscInput in{pm, width, k == 0 ? nullptr : prev, &noise_};
    for (int c = 0; c < copies; ++c) {
      CopyState st{o.phase[c], o.prev_q[c], o.last, &o.blep[c]};
      switch (wave) {
        case 0:
          if (pm > 0)
            RenderCopy<0>(st, in, incs[c], copy_gain, steps, cur, n);
          else
            RenderCopyBlock<0>(st, width, incs[c], g, g_step, steps, out, n);
          break;
        case 1:
          if (pm > 0)
            RenderCopy<1>(st, in, incs[c], copy_gain, steps, cur, n);
          else
            RenderCopyBlock<1>(st, width, incs[c], g, g_step, steps, out, n);
          break;
        case 2:
          if (pm > 0)
            RenderCopy<2>(st, in, incs[c], copy_gain, steps, cur, n);
          else
            RenderTriangleBlock(st, incs[c], g, g_step, out, n);
          break;
        case 3:
          if (pm > 0)
            RenderCopy<3>(st, in, incs[c], copy_gain, steps, cur, n);
          else
            RenderSineBlock(st, incs[c], g, g_step, out, n);
          break;
        default:
          RenderCopy<4>(st, in, incs[c], copy_gain, steps, cur, n);
          break;
      }
      o.phase[c] = st.phase;
      o.prev_q[c] = st.prev_q;
      if (c == 0) o.last = st.last;
    }
    if (ring > 0) {
      for (int i = 0; i < n; ++i) cur[i] += ring * (cur[i] * prev[i] - cur[i]);
    }
    if (!direct) {
      for (int i = 0; i < n; ++i) mix[i] += cur[i] * (level + step * static_cast<float>(i + 1));
    }
    o.level = target_level;

    if (k == 0 && sub) {
      // Sub-octave square, band-limited like the pulse.
      const float sub_target = LevelGain(b[p::kOscRing]);
      const float sub_step = (sub_target - sub_level_) * inv_n;
      const float sinc = dt * 0.5f;
      float sp = sub_phase_, sl = sub_level_;
      for (int i = 0; i < n; ++i) {
        const float before = sp;
        sp += sinc;
        if (sp >= 1.0f) {
          sp -= 1.0f;
          sub_blep_.AddStep(steps, i, std::min(0.999f, sp / sinc), 2.0f);
        } else if (before < 0.5f && sp >= 0.5f) {
          sub_blep_.AddStep(steps, i, std::min(0.999f, (sp - 0.5f) / sinc), -2.0f);
        }
        const float y = (sp < 0.5f ? 1.0f : -1.0f) + sub_blep_.r[i];
        sl += sub_step;
        mix[i] += y * sl;
      }
      sub_blep_.EndBlock(n);
      sub_phase_ = sp;
      sub_level_ = sub_target;
    }
    if (!direct) std::swap(prev, cur);
  }
}

void Voice::PrepareFilter(int index, float* buf, float cutoff_steps, Work& w) {
  const float* fb = eff_ + p::kFilterType + index * p::kFilterStride;
  const int type =
      static_cast<int>(Clamp(base_[p::kFilterType + index * p::kFilterStride], 0.0f, 5.0f) + 0.5f);
  if (type == 0) return;
  FilterJob& job = w.jobs[w.job_count++];
  job = FilterJob{};
  job.buf = buf;
  Svf& f = filter_[index];
  job.state = &f;
  job.type = type;

  // The input drive runs with the filter (see ApplyDrive): in series it clips the first
  // filter's output.
  if (fb[5] > 0) {
    job.drive = FastExp2(Unit(fb[5]) * 5.0f);
    job.makeup = 1.0f / std::sqrt(job.drive);
  }

  const float g = Cutoffs().G(cutoff_steps);
  // The resonance seldom moves, and its k costs a root or an exponential and a division.
  if (fb[2] != f.res_byte) {
    f.res_byte = fb[2];
    const float res = Unit(fb[2]);
    f.k = type == 5 ? 3.96f * res * std::sqrt(res) : 1.0f / (0.6f * FastExp2(res * res * 6.7f));
  }
  if (type == 5) {
    const float k = f.k;
    const float G = g / (1.0f + g);
    const float G4 = G * G * G * G;
    job.k = k;
    job.to[0] = G;
    job.to[1] = 1.0f / (1.0f + g);
    job.to[2] = 1.0f / (1.0f + k * G4);
  } else {
    const float k = f.k;
    const float a1 = 1.0f / (1.0f + g * (g + k));
    job.k = k;
    job.to[0] = a1;
    job.to[1] = g * a1;
    job.to[2] = g * g * a1;
  }
  if (first_block_) std::copy(job.to, job.to + 3, f.coef);
}

// Drive pushes a filter's input into a soft clipper; the output is scaled back so that the level
// stays roughly the same while the harmonics grow.
void Voice::ApplyDrive(const FilterJob& job, int n) {
  if (job.drive <= 0) return;
  float* buf = job.buf;
  const float drive = job.drive, makeup = job.makeup;
  for (int i = 0; i < n; ++i) buf[i] = SoftClip(buf[i] * drive) * makeup;
}

// Packing the two lanes' states into vectors would put a store and a reload on the recursion.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-tree-slp-vectorize")))
#endif
void Voice::RunFilters(const FilterJob& a, const FilterJob* b, int n) {
  ApplyDrive(a, n);
  if (b != nullptr) ApplyDrive(*b, n);
  const float inv_n = 1.0f / static_cast<float>(n);
  auto lane = [inv_n](const FilterJob& job) {
    const Svf& f = *job.state;
    const float ic[2] = {f.ic1, f.ic2};
    return FilterLane(job.buf, job.type, job.k, f.coef, job.to, inv_n, ic, f.s);
  };
  auto store = [](const FilterLane& l, const FilterJob& job) {
    Svf& f = *job.state;
    f.ic1 = l.ic1;
    f.ic2 = l.ic2;
    f.s[0] = l.s0;
    f.s[1] = l.s1;
    f.s[2] = l.s2;
    f.s[3] = l.s3;
    std::copy(job.to, job.to + 3, f.coef);
  };
  FilterLane la = lane(a);
  const bool fa = la.Fixed();
  if (fa) la.Fix();
  if (b == nullptr) {
    if (fa)
      RunLane<true>(la, n);
    else
      RunLane<false>(la, n);
    store(la, a);
    return;
  }
  FilterLane lb = lane(*b);
  const bool fb = lb.Fixed();
  if (fb) lb.Fix();
  // The lanes are independent, so a mixed pair always runs with its fixed lane first.
  if (fa && fb)
    RunLanes<true, true>(la, lb, n);
  else if (fa)
    RunLanes<true, false>(la, lb, n);
  else if (fb)
    RunLanes<true, false>(lb, la, n);
  else
    RunLanes<false, false>(la, lb, n);
  store(la, a);
  store(lb, *b);
}

}  // namespace rn::synth
