// The voice's distortion stage.
#include "synth/distortion.h"

#include <algorithm>
#include <cmath>

#include "synth/dsp.h"

namespace rn::synth {
namespace {

// The curves with their antiderivatives. First-order antiderivative antialiasing takes, between
// two input samples, the curve's mean over the straight line that joins them, (F(b) - F(a)) /
// (b - a): a band-limiting step that costs one more evaluation and needs no memory beyond a.
struct SoftCurve {
  static float F(float w) {
    const float a = std::fabs(w);
    if (a >= 3.0f) return 3.81315f + (a - 3.0f);  // F(3) = 1/2 + 4/3 ln 12 - 4/3 ln 3
    return w * w * (1.0f / 18.0f) + (4.0f / 3.0f) * std::log((w * w + 3.0f) * (1.0f / 3.0f));
  }
  static float f(float w) { return SoftClip(w); }
};
struct HardCurve {
  static float F(float w) {
    const float a = std::fabs(w);
    return a <= 1.0f ? 0.5f * w * w : a - 0.5f;
  }
  static float f(float w) { return Clamp(w, -1.0f, 1.0f); }
};
// sin(pi w / 2): folds the wave back each time it would pass full scale.
struct FoldCurve {
  static float F(float w) { return -0.636619772f * SinCycles(0.25f * w + 0.25f); }
  static float f(float w) { return SinCycles(0.25f * w); }
};
// Rounding to whole steps of w; w counts steps. The antiderivative of round(u) is k u - k^2 / 2
// with k = round(u); in double, since u reaches tens of thousands.
struct CrushCurve {
  static double F(double u) {
    const double k = std::nearbyint(u);
    return k * u - 0.5 * k * k;
  }
  static double f(double u) { return std::nearbyint(u); }
};

// The interpolation and decimation filter: a Kaiser-windowed sinc at 4x with its cutoff at
// 19.5 kHz, so that what the curves add above it is gone before the rate comes down again. The
// interpolation taps are scaled by 4 for the zeros it fills in.
struct Fir {
  float down[DistState::kTaps];
  float up[DistState::kFactor][DistState::kUpHistory];  // phase p, newest input first
  Fir() {
    constexpr int n = DistState::kTaps;
    constexpr double beta = 8.0;
    constexpr double fc = 19500.0 / (4.0 * kSampleRate);
    auto bessel0 = [](double x) {
      double sum = 1, term = 1;
      for (int k = 1; k < 30; ++k) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
      }
      return sum;
    };
    double total = 0;
    double h[n];
    for (int i = 0; i < n; ++i) {
      const double t = i - (n - 1) / 2.0;
      const double sinc = t == 0 ? 2 * fc : std::sin(2 * M_PI * fc * t) / (M_PI * t);
      const double r = 2.0 * i / (n - 1) - 1.0;
      h[i] = sinc * bessel0(beta * std::sqrt(1 - r * r)) / bessel0(beta);
      total += h[i];
    }
    for (int i = 0; i < n; ++i) down[i] = static_cast<float>(h[i] / total);
    for (int p = 0; p < DistState::kFactor; ++p)
      for (int j = 0; j < DistState::kUpHistory; ++j) {
        const int k = DistState::kFactor * j + p;
        up[p][j] = k < n ? static_cast<float>(DistState::kFactor * h[k] / total) : 0.0f;
      }
  }
};

const Fir& Filter() {
  static const Fir fir;
  return fir;
}

// The curve at 4x with antiderivative antialiasing; `scale` turns the input into the curve's
// argument and `out_scale` brings the result back.
template <class Curve, typename Real>
void Oversampled(float* buf, int n, float scale, float out_scale, DistState& s) {
  const Fir& fir = Filter();
  constexpr int kUp = DistState::kUpHistory;
  constexpr int kTaps = DistState::kTaps;
  constexpr int kFactor = DistState::kFactor;
  float x[kUp - 1 + kBlockFrames];
  float u[kTaps - 1 + kFactor * kBlockFrames];
  std::copy(s.up + 1, s.up + kUp, x);
  for (int i = 0; i < n; ++i) x[kUp - 1 + i] = buf[i] * scale;
  std::copy(s.down + 1, s.down + kTaps, u);
  Real last = s.adaa_x, last_f = s.adaa_f;
  for (int i = 0; i < n; ++i) {
    const float* newest = x + kUp - 1 + i;
    for (int p = 0; p < kFactor; ++p) {
      float w = 0;
      for (int j = 0; j < kUp; ++j) w += fir.up[p][j] * newest[-j];
      const Real wr = w;
      const Real fw = Curve::F(wr);
      const Real d = wr - last;
      const Real y = std::fabs(static_cast<double>(d)) > 1e-4 ? (fw - last_f) / d
                                                               : Curve::f(Real(0.5) * (wr + last));
      last = wr;
      last_f = fw;
      u[kTaps - 1 + kFactor * i + p] = static_cast<float>(y);
    }
  }
  // Decimation keeps every fourth sample: output i lines up with the first phase of input i.
  for (int i = 0; i < n; ++i) {
    const float* at = u + kTaps - 1 + kFactor * i;
    float z = 0;
    for (int k = 0; k < kTaps; ++k) z += fir.down[k] * at[-k];
    buf[i] = z * out_scale;
  }
  std::copy(x + n, x + n + kUp - 1, s.up + 1);
  std::copy(u + kFactor * n, u + kFactor * n + kTaps - 1, s.down + 1);
  s.adaa_x = static_cast<float>(last);
  s.adaa_f = static_cast<float>(last_f);
}

// Tone control and the blend with the dry signal, delayed to meet the oversampled wet one.
void ToneAndMix(const float* dry_in, float* buf, int n, const DistParams& d, DistState& s,
                int latency) {
  float dry[DistState::kLatency + kBlockFrames];
  std::copy(s.dry, s.dry + latency, dry);
  std::copy(dry_in, dry_in + n, dry + latency);
  for (int i = 0; i < n; ++i) {
    float y = buf[i];
    const float v = (y - s.tone) * d.tone_coef;
    const float lp = v + s.tone;
    s.tone = lp + v;
    if (!d.tone_open) y = lp;
    s.mix += d.mix_step;
    const float x = dry[i];
    buf[i] = x + s.mix * (y - x);
  }
  std::copy(dry + n, dry + n + latency, s.dry);
}

}  // namespace

void Distort(int type, float* buf, int n, const DistParams& d, DistState& s) {
  float dry[kBlockFrames];
  std::copy(buf, buf + n, dry);
  switch (type) {
    case 1:
      Oversampled<SoftCurve, float>(buf, n, d.drive, 1.0f, s);
      break;
    case 2:
      Oversampled<HardCurve, float>(buf, n, d.drive, 1.0f, s);
      break;
    case 3:
      Oversampled<FoldCurve, float>(buf, n, d.drive, 1.0f, s);
      break;
    case 4:
      Oversampled<CrushCurve, double>(buf, n, d.drive, 1.0f / d.drive, s);
      break;
    default:
      // Sample-rate reduction: holding values is the aliasing this effect is for.
      for (int i = 0; i < n; ++i) {
        if (s.hold_count <= 0) {
          s.hold_value = buf[i];
          s.hold_count = d.hold;
        }
        --s.hold_count;
        buf[i] = s.hold_value;
      }
      ToneAndMix(dry, buf, n, d, s, 0);
      return;
  }
  ToneAndMix(dry, buf, n, d, s, DistState::kLatency);
}

}  // namespace rn::synth
