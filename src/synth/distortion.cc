// The voice's distortion stage.
#include "synth/distortion.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "synth/dsp.h"

namespace rn::synth {
namespace {

// Soft clip drives up to this gain (+18 dB) run at twice the sample rate.
constexpr float kSoftTwiceDrive = 8.0f;
// Up to this gain (+12 dB) antiderivative antialiasing alone keeps the partials in the band.
constexpr float kSoftOnceDrive = 4.0f;
// Folding up to this gain runs at the sample rate too.
constexpr float kFoldOnceDrive = 2.5f;

// The curves with their antiderivatives. First-order antiderivative antialiasing takes, between
// two input samples, the curve's mean over the straight line that joins them, (F(b) - F(a)) /
// (b - a): a band-limiting step that costs one more evaluation and needs no memory beyond a.
// A cubic soft clip: 1.5 w - 0.5 w^3 up to full scale, flat beyond; smooth at the knee, and its
// antiderivative is a polynomial.
struct SoftCurve {
  static float F(float w) {
    const float a = std::fabs(w);
    if (a >= 1.0f) return a - 0.375f;
    const float w2 = w * w;
    return w2 * (0.75f - 0.125f * w2);
  }
  static float f(float w) {
    const float c = Clamp(w, -1.0f, 1.0f);
    return c * (1.5f - 0.5f * c * c);
  }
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

// One step of first-order antiderivative antialiasing: the curve's mean over the line from the
// last input to this one, or the curve at the midpoint when the two nearly meet.
template <class Curve, typename Real>
struct Adaa {
  Real last, last_f;
  Real Step(Real w) {
    const Real fw = Curve::F(w);
    const Real d = w - last;
    const Real y = std::fabs(static_cast<double>(d)) > 1e-4 ? (fw - last_f) / d
                                                            : Curve::f(Real(0.5) * (w + last));
    last = w;
    last_f = fw;
    return y;
  }
  void Save(DistState& s) const {
    s.adaa_x = static_cast<float>(last);
    s.adaa_f = static_cast<float>(last_f);
  }
};

// The interpolation and decimation filter at `kFactor` times the sample rate: a
// Kaiser-windowed sinc with its cutoff at 19.5 kHz, so that what the curves add above it is gone
// before the rate comes down again. The interpolation taps are scaled by the factor for the
// zeros it fills in.
template <int kFactor>
struct Fir {
  static constexpr int kTaps = DistState::Taps(kFactor);
  static constexpr int kUp = DistState::UpHistory(kFactor);
  static constexpr int kSpan = DistState::DownSpan(kFactor);
  // Decimation taps, oldest sample first, zero-padded in front to whole eights.
  float down[kSpan];
  // Interpolation taps by input (newest first), then by phase.
  float up[kUp][kFactor];
  Fir() {
    constexpr int n = kTaps;
    constexpr double beta = 8.0;
    const double fc = 19500.0 / (kFactor * static_cast<double>(kSampleRate));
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
    constexpr int pad = kSpan - n;
    for (int i = 0; i < kSpan; ++i)
      down[i] = i < pad ? 0.0f : static_cast<float>(h[n - 1 - (i - pad)] / total);
    for (int p = 0; p < kFactor; ++p)
      for (int j = 0; j < kUp; ++j) {
        const int k = kFactor * j + p;
        up[j][p] = k < n ? static_cast<float>(kFactor * h[k] / total) : 0.0f;
      }
  }
  static const Fir& Get() {
    static const Fir fir;
    return fir;
  }
};

// The interpolated phases of the newest input. The vector and the plain forms add in the same
// order, so they give the same bits.
template <int kFactor>
inline void Interpolate(const Fir<kFactor>& fir, const float* newest, float* w) {
#if defined(__SSE2__)
  if constexpr (kFactor == 4) {
    __m128 acc = _mm_setzero_ps();
    for (int j = 0; j < Fir<4>::kUp; ++j)
      acc = _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(fir.up[j]), _mm_set1_ps(newest[-j])));
    _mm_storeu_ps(w, acc);
    return;
  }
#endif
  for (int p = 0; p < kFactor; ++p) w[p] = 0.0f;
  for (int j = 0; j < Fir<kFactor>::kUp; ++j)
    for (int p = 0; p < kFactor; ++p) w[p] += fir.up[j][p] * newest[-j];
}

// One decimated sample from the window of oversampled samples that ends at it: eight running
// sums, one a lane, added up in a fixed order.
template <int kFactor>
inline float Decimate(const Fir<kFactor>& fir, const float* window) {
  float acc[8];
#if defined(__SSE2__)
  __m128 lo = _mm_setzero_ps(), hi = _mm_setzero_ps();
  for (int k = 0; k < Fir<kFactor>::kSpan; k += 8) {
    lo = _mm_add_ps(lo, _mm_mul_ps(_mm_loadu_ps(fir.down + k), _mm_loadu_ps(window + k)));
    hi = _mm_add_ps(hi, _mm_mul_ps(_mm_loadu_ps(fir.down + k + 4), _mm_loadu_ps(window + k + 4)));
  }
  _mm_storeu_ps(acc, lo);
  _mm_storeu_ps(acc + 4, hi);
#else
  for (float& a : acc) a = 0.0f;
  for (int k = 0; k < Fir<kFactor>::kSpan; k += 8)
    for (int l = 0; l < 8; ++l) acc[l] += fir.down[k + l] * window[k + l];
#endif
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

// The curve oversampled by kFactor with antiderivative antialiasing; `scale` turns the input
// into the curve's argument and `out_scale` brings the result back.
template <int kFactor, class Curve, typename Real>
void Oversampled(float* buf, int n, float scale, float out_scale, DistState& s) {
  using Filter = Fir<kFactor>;
  const Filter& fir = Filter::Get();
  constexpr int kUp = Filter::kUp;
  constexpr int kSpan = Filter::kSpan;
  float x[kUp - 1 + kBlockFrames];
  float u[kSpan - 1 + kFactor * kBlockFrames];
  std::copy(s.up + 1, s.up + kUp, x);
  for (int i = 0; i < n; ++i) x[kUp - 1 + i] = buf[i] * scale;
  std::copy(s.down + 1, s.down + kSpan, u);
  Adaa<Curve, Real> adaa{s.adaa_x, s.adaa_f};
  for (int i = 0; i < n; ++i) {
    float w[kFactor];
    Interpolate(fir, x + kUp - 1 + i, w);
    for (int p = 0; p < kFactor; ++p)
      u[kSpan - 1 + kFactor * i + p] = static_cast<float>(adaa.Step(w[p]));
  }
  // Decimation keeps one sample in kFactor: output i lines up with the first phase of input i.
  for (int i = 0; i < n; ++i) buf[i] = Decimate(fir, u + kFactor * i) * out_scale;
  std::copy(x + n, x + n + kUp - 1, s.up + 1);
  std::copy(u + kFactor * n, u + kFactor * n + kSpan - 1, s.down + 1);
  adaa.Save(s);
}

// The curve at the sample rate with antiderivative antialiasing alone: enough for gentle drive.
template <class Curve>
void AtRate(float* buf, int n, float scale, DistState& s) {
  Adaa<Curve, float> adaa{s.adaa_x, s.adaa_f};
  for (int i = 0; i < n; ++i) buf[i] = adaa.Step(buf[i] * scale);
  adaa.Save(s);
}

// Tone control and the blend with the dry signal, delayed to meet the oversampled wet one.
void ToneAndMix(const float* dry_in, float* buf, int n, const DistParams& d, DistState& s,
                int latency) {
  float dry[DistState::kLatency + kBlockFrames];
  std::copy(s.dry, s.dry + latency, dry);
  std::copy(dry_in, dry_in + n, dry + latency);
  // The states in locals: stores into buf could otherwise be taken to reach them.
  float tone = s.tone, mix = s.mix;
  for (int i = 0; i < n; ++i) {
    float y = buf[i];
    const float v = (y - tone) * d.tone_coef;
    const float lp = v + tone;
    tone = lp + v;
    if (!d.tone_open) y = lp;
    mix += d.mix_step;
    const float x = dry[i];
    buf[i] = x + mix * (y - x);
  }
  s.tone = tone;
  s.mix = mix;
  std::copy(dry + n, dry + n + latency, s.dry);
}

}  // namespace

void Distort(int type, float* buf, int n, const DistParams& d, DistState& s) {
  float dry[kBlockFrames];
  std::copy(buf, buf + n, dry);
  switch (type) {
    case 1:
      // Soft clip driven moderately stays smooth enough for twice the rate; driven hard it
      // approaches a square and takes four times. The choice holds for the note, since the two
      // filters keep different histories.
      if (s.factor == 0)
        s.factor = d.drive <= kSoftOnceDrive ? 1 : d.drive <= kSoftTwiceDrive ? 2 : 4;
      if (s.factor == 1) {
        AtRate<SoftCurve>(buf, n, d.drive, s);
        ToneAndMix(dry, buf, n, d, s, 0);
        return;
      }
      if (s.factor == 2)
        Oversampled<2, SoftCurve, float>(buf, n, d.drive, 1.0f, s);
      else
        Oversampled<4, SoftCurve, float>(buf, n, d.drive, 1.0f, s);
      break;
    case 2:
      Oversampled<4, HardCurve, float>(buf, n, d.drive, 1.0f, s);
      break;
    case 3:
      // A wave folded once or twice stays in the band with antiderivative antialiasing alone.
      if (s.factor == 0) s.factor = d.drive <= kFoldOnceDrive ? 1 : 2;
      if (s.factor == 1) {
        AtRate<FoldCurve>(buf, n, d.drive, s);
        ToneAndMix(dry, buf, n, d, s, 0);
        return;
      }
      Oversampled<2, FoldCurve, float>(buf, n, d.drive, 1.0f, s);
      break;
    case 4:
      Oversampled<4, CrushCurve, double>(buf, n, d.drive, 1.0f / d.drive, s);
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
