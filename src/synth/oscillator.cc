// Band-limited oscillator kernels.
#include "synth/oscillator.h"

#include <algorithm>
#include <cmath>

#include "synth/params.h"

namespace rn::synth {


namespace {

// One copy of one oscillator over a block, one loop per waveform so that the inner loop does
// not branch on configuration.
template <int kWave>
void RenderCopy(CopyState& st, const OscInput& in, float inc, float gain, const BlepTable& steps,
                float* out, int n) {
  float ph = st.phase, qp = st.prev_q, last = st.last, before = st.before_last;
  BlepBuffer& edges = *st.edges;
  const float width = in.width;
  for (int i = 0; i < n; ++i) {
    float q = ph;
    if (in.pm > 0) {
      q += in.pm * (in.modulator ? in.modulator[i] : 0.5f * (last + before));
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
      // Coloured noise: a one-pole low pass whose state is the last output.
      y = last + in.noise_coef * (in.noise_gain * in.noise->Next() - last);
    }
    qp = q;
    before = last;
    last = y;
    out[i] += y * gain;
    ph += inc;
    if (ph >= 1.0f) ph -= 1.0f;
  }
  if constexpr (kWave == 0 || kWave == 1) edges.EndBlock(n);
  st.phase = ph;
  st.prev_q = qp;
  st.last = last;
  st.before_last = before;
}

// Saw or pulse without phase modulation: the edges of the whole block are found from the phase
// line, and the waveform itself is a loop without a sample-to-sample dependency.
template <int kWave>
[[gnu::always_inline]] inline void RenderCopyBlock(CopyState& st, float width, float inc, float gain, float gain_step,
                     const BlepTable& steps,
                     float* __restrict out, int n) {
  const BlockRamp ramp{gain, gain_step};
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
      out[i] += (naive + residual[i]) * ramp.At(i);
    }
  } else {
    for (int i = 0; i < n; ++i) {
      const float x = ph + inc * static_cast<float>(i);
      const float qi = x - static_cast<float>(static_cast<int>(x));
      const float naive = kWave == 0 ? 2.0f * qi - 1.0f : (qi < width ? 1.0f : -1.0f) - dc;
      out[i] += naive * ramp.At(i);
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
[[gnu::always_inline]] inline void RenderTriangleBlock(CopyState& st, float inc, float gain,
                                                       float gain_step,
                         float* __restrict out, int n) {
  const BlockRamp ramp{gain, gain_step};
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
              ramp.At(i);
  }
  edges.EndBlock(n);
  const float x_last = ph + inc * static_cast<float>(n - 1);
  st.prev_q = x_last - static_cast<float>(static_cast<int>(x_last));
  st.last = 2.0f * std::fabs(2.0f * st.prev_q - 1.0f) - 1.0f;
  st.phase = end - static_cast<float>(static_cast<int>(end));
}

// Sine without phase modulation: phases straight from the phase line, a loop that vectorizes.
[[gnu::always_inline]] inline void RenderSineBlock(CopyState& st, float inc, float gain,
                                                   float gain_step, float* __restrict out, int n) {
  const BlockRamp ramp{gain, gain_step};
  const float ph = st.phase;
  for (int i = 0; i < n; ++i)
    out[i] += ramp.At(i) *
              SinCyclesBranchless(ph + inc * static_cast<float>(i));
  const float x_last = ph + inc * static_cast<float>(n - 1);
  st.prev_q = x_last - static_cast<float>(static_cast<int>(x_last));
  st.last = SinCyclesBranchless(x_last);
  const float next = ph + inc * static_cast<float>(n);
  st.phase = next - static_cast<float>(static_cast<int>(next));
}

// The waves without phase modulation: loops over the phase line that vectorize, built once for
// x86-64-v3 and once for the baseline.
[[gnu::always_inline]] inline void RenderBlockWave(int wave, CopyState& st, float width, float inc,
                                                   float gain, float gain_step,
                                                   const BlepTable& steps, float* out, int n) {
  switch (wave) {
    case kWaveSaw:
      RenderCopyBlock<0>(st, width, inc, gain, gain_step, steps, out, n);
      break;
    case kWavePulse:
      RenderCopyBlock<1>(st, width, inc, gain, gain_step, steps, out, n);
      break;
    case kWaveTriangle:
      RenderTriangleBlock(st, inc, gain, gain_step, out, n);
      break;
    default:
      RenderSineBlock(st, inc, gain, gain_step, out, n);
      break;
  }
}
RN_TARGET_V3 void RenderBlockWaveV3(int wave, CopyState& st, float width, float inc, float gain,
                                    float gain_step, const BlepTable& steps, float* out, int n) {
  RenderBlockWave(wave, st, width, inc, gain, gain_step, steps, out, n);
}
RN_BASELINE_KERNEL void RenderBlockWaveBase(int wave, CopyState& st, float width, float inc,
                                            float gain, float gain_step, const BlepTable& steps,
                                            float* out, int n) {
  RenderBlockWave(wave, st, width, inc, gain, gain_step, steps, out, n);
}

// Saw, pulse and triangle under phase modulation, which no tune of the disc plays: built for
// size.
[[gnu::cold, gnu::noinline]] void RenderModulatedEdges(int wave, CopyState& st, const OscInput& in,
                                                       float inc, float gain,
                                                       const BlepTable& steps, float* out, int n) {
  if (wave == kWaveSaw)
    RenderCopy<0>(st, in, inc, gain, steps, out, n);
  else if (wave == kWavePulse)
    RenderCopy<1>(st, in, inc, gain, steps, out, n);
  else
    RenderCopy<2>(st, in, inc, gain, steps, out, n);
}

#ifdef RN_SYNTH_V3
// A sine modulated by the oscillator before it, eight samples at a time: the phase line first
// (its one chain from sample to sample), then the modulated phases and their sines side by side,
// folded by mask as SinCycles folds by branch, with the same operations in the same order.
// n: a positive multiple of 8.
RN_TARGET_V3 void RenderSinePmV3(CopyState& st, const OscInput& in, float inc, float gain,
                                 float* out, int n) {
  alignas(32) float line[kBlockFrames];
  float ph = st.phase;
  for (int i = 0; i < n; ++i) {
    line[i] = ph;
    ph += inc;
    if (ph >= 1.0f) ph -= 1.0f;
  }
  const float* mod = in.modulator;
  const __m256 pm = _mm256_set1_ps(in.pm), vgain = _mm256_set1_ps(gain);
  const __m256 one = _mm256_set1_ps(1.0f), half = _mm256_set1_ps(0.5f),
               quarter = _mm256_set1_ps(0.25f);
  __m256 q = _mm256_setzero_ps(), y = q;
  for (int i = 0; i < n; i += 8) {
    q = _mm256_add_ps(_mm256_load_ps(line + i), _mm256_mul_ps(pm, _mm256_loadu_ps(mod + i)));
    q = _mm256_sub_ps(q, _mm256_floor_ps(q));
    __m256 x = _mm256_sub_ps(q, _mm256_floor_ps(q));
    const __m256 upper = _mm256_cmp_ps(x, half, _CMP_GT_OQ);
    x = _mm256_blendv_ps(x, _mm256_sub_ps(x, half), upper);
    const __m256 sign = _mm256_blendv_ps(one, _mm256_set1_ps(-1.0f), upper);
    x = _mm256_blendv_ps(x, _mm256_sub_ps(half, x), _mm256_cmp_ps(x, quarter, _CMP_GT_OQ));
    const __m256 t = _mm256_mul_ps(x, _mm256_set1_ps(kTwoPi));
    const __m256 t2 = _mm256_mul_ps(t, t);
    // SinCycles' polynomial, evaluated in its order.
    __m256 p = _mm256_add_ps(_mm256_set1_ps(kSin7), _mm256_mul_ps(t2, _mm256_set1_ps(kSin9)));
    p = _mm256_add_ps(_mm256_set1_ps(kSin5), _mm256_mul_ps(t2, p));
    p = _mm256_add_ps(_mm256_set1_ps(kSin3), _mm256_mul_ps(t2, p));
    p = _mm256_add_ps(one, _mm256_mul_ps(t2, p));
    y = _mm256_mul_ps(sign, _mm256_mul_ps(t, p));
    _mm256_storeu_ps(out + i, _mm256_add_ps(_mm256_loadu_ps(out + i), _mm256_mul_ps(y, vgain)));
  }
  // The block's last two samples are the last vector's top lanes.
  alignas(32) float top[2][8];
  _mm256_store_ps(top[0], q);
  _mm256_store_ps(top[1], y);
  st.phase = ph;
  st.prev_q = top[0][7];
  st.before_last = top[1][6];
  st.last = top[1][7];
}
#endif

}  // namespace

void RenderOscCopy(int wave, CopyState& st, const OscInput& in, float inc, float gain,
                   float gain_step, float* out, int n) {
  const BlepTable& steps = BlepTable::Get();
#ifdef RN_SYNTH_V3
  if (wave == kWaveSine && in.pm > 0 && in.modulator && n > 0 && n % 8 == 0 && HaveV3()) {
    RenderSinePmV3(st, in, inc, gain, out, n);
    return;
  }
#endif
  if (in.pm <= 0 && wave != kWaveNoise) {
    if (HaveV3())
      RenderBlockWaveV3(wave, st, in.width, inc, gain, gain_step, steps, out, n);
    else
      RenderBlockWaveBase(wave, st, in.width, inc, gain, gain_step, steps, out, n);
    return;
  }
  switch (wave) {
    case kWaveSaw:
    case kWavePulse:
    case kWaveTriangle:
      RenderModulatedEdges(wave, st, in, inc, gain, steps, out, n);
      break;
    case kWaveSine:
      RenderCopy<3>(st, in, inc, gain, steps, out, n);
      break;
    default:
      RenderCopy<4>(st, in, inc, gain, steps, out, n);
      break;
  }
}

void RenderSubOctave(float* phase, float* level, BlepBuffer* blep, float dt, float target,
                     float* mix, int n) {
  const BlepTable& steps = BlepTable::Get();
  const float sub_step = (target - *level) / static_cast<float>(n);
  const float sinc = dt * 0.5f;
  float sp = *phase, sl = *level;
  for (int i = 0; i < n; ++i) {
    const float before = sp;
    sp += sinc;
    if (sp >= 1.0f) {
      sp -= 1.0f;
      blep->AddStep(steps, i, std::min(0.999f, sp / sinc), 2.0f);
    } else if (before < 0.5f && sp >= 0.5f) {
      blep->AddStep(steps, i, std::min(0.999f, (sp - 0.5f) / sinc), -2.0f);
    }
    const float y = (sp < 0.5f ? 1.0f : -1.0f) + blep->r[i];
    sl += sub_step;
    mix[i] += y * sl;
  }
  blep->EndBlock(n);
  *phase = sp;
  *level = target;
}

}  // namespace rn::synth
