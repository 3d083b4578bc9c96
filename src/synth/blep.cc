// Minimum-phase band-limited step table, built once from a windowed sinc by the cepstral method.
#include "synth/blep.h"

#include <cmath>
#include <complex>
#include <vector>

namespace rn::synth {

using Complex = std::complex<double>;

// Set-up work, once per tune or less: built for size, the render loop for speed.
[[gnu::cold]] void Fft(std::vector<Complex>* data, bool inverse) {
  std::vector<Complex>& a = *data;
  const size_t n = a.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const double angle = (inverse ? 2 : -2) * M_PI / static_cast<double>(len);
    const Complex wl(std::cos(angle), std::sin(angle));
    for (size_t i = 0; i < n; i += len) {
      Complex w = 1;
      for (size_t k = 0; k < len / 2; ++k, w *= wl) {
        const Complex u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
    }
  }
  if (inverse)
    for (Complex& c : a) c /= static_cast<double>(n);
}

const BlepTable& BlepTable::Get() {
  static const BlepTable table;
  return table;
}

// Set-up work, once per tune or less: built for size, the render loop for speed.
[[gnu::cold]] BlepTable::BlepTable() {
  // A Blackman-windowed sinc of 16 zero crossings a side, turned minimum phase so that the step
  // starts at the discontinuity and adds no latency.
  constexpr int kZeros = 16;
  constexpr int kTaps = 2 * kZeros * kOversample + 1;
  constexpr size_t kFft = 16384;
  std::vector<Complex> x(kFft, 0.0);
  for (int i = 0; i < kTaps; ++i) {
    const double t = (static_cast<double>(i) - kZeros * kOversample) / kOversample;
    const double sinc = t == 0 ? 1.0 : std::sin(M_PI * t) / (M_PI * t);
    const double w = 0.42 - 0.5 * std::cos(2 * M_PI * i / (kTaps - 1)) +
                     0.08 * std::cos(4 * M_PI * i / (kTaps - 1));
    x[i] = sinc * w;
  }
  Fft(&x, false);
  for (Complex& c : x) c = std::log(std::max(std::abs(c), 1e-12));
  Fft(&x, true);  // real cepstrum
  for (size_t i = 1; i < kFft / 2; ++i) x[i] *= 2.0;
  for (size_t i = kFft / 2 + 1; i < kFft; ++i) x[i] = 0.0;
  Fft(&x, false);
  for (Complex& c : x) c = std::exp(c);
  Fft(&x, true);  // minimum-phase impulse
  // Integrate to a step, scale it to end at 1, and keep the residual step - 1.
  constexpr int kPoints = (kLength + 1) * kOversample;
  std::vector<float> flat(kPoints, 0.0f);
  double sum = 0, total = 0;
  for (int i = 0; i < kTaps; ++i) total += x[i].real();
  const double fade_from = 0.75 * kLength * kOversample;
  for (int i = 0; i < kLength * kOversample; ++i) {
    sum += x[i].real();
    double residual = sum / total - 1.0;
    // Fade the last quarter so the truncated tail ends at exactly zero.
    if (i > fade_from)
      residual *=
          0.5 + 0.5 * std::cos(M_PI * (i - fade_from) / (kLength * kOversample - fade_from));
    flat[i] = static_cast<float>(residual);
  }
  for (int p = 0; p <= kOversample; ++p)
    for (int k = 0; k < kLength; ++k) rows_[p][k] = flat[k * kOversample + p];
  // A minimum-phase step arrives late, so its residual does not sum to what a band-limited step
  // at the discontinuity would (frac - 0.5 samples, zero on average): every edge would leave a
  // little DC, more the higher the note. Each row gives the difference back in a smooth
  // raised-cosine pulse placed at the edge's own sub-sample position, so the correction moves
  // with the edge instead of jittering to the sample grid (which would alias).
  for (int p = 0; p <= kOversample; ++p) {
    const double frac = static_cast<double>(p) / kOversample;
    double window[kLength];
    double window_sum = 0, row_sum = 0;
    for (int k = 0; k < kLength; ++k) {
      const double t = (k + frac) / (kLength + 1);
      window[k] = t < 1 ? 0.5 - 0.5 * std::cos(2 * M_PI * t) : 0.0;
      window_sum += window[k];
      row_sum += rows_[p][k];
    }
    const double excess = row_sum - (frac - 0.5);
    for (int k = 0; k < kLength; ++k)
      rows_[p][k] = static_cast<float>(rows_[p][k] - excess * window[k] / window_sum);
  }
}

}  // namespace rn::synth
